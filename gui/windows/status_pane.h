// CStatusBarExt: the details pane at the bottom of the main window. It shows the row selected
// in the device list: its large icon with the state overlay, its title and up to three
// lines (port with serial, status, connection) for a device, one line for a port or a client.
// It never keeps the keyboard focus.
#pragma once

#include <QDockWidget>

#include "gui/app/shell_model_view.h"

class CElidedLabel;
class CIconLabel;
class CListViewDevices;
class CShellDataModel;

class CStatusBarExt : public QDockWidget {
  Q_OBJECT

 public:
  explicit CStatusBarExt(QWidget* parent = nullptr);

  // Builds the pane's contents; minimum height 70 × the display scale.
  bool CreatePane(CListViewDevices* view, CShellDataModel* model);
  // Re-reads the list's selection and shows its details, or clears the pane.
  void UpdateDetails();
  bool ShowDeviceDetails(const DeviceTextSet* record);
  bool ShowItemDetails(const ItemTextPair* record);
  void Clear();

  // What the pane shows (for tests): the title and the lines, empty when cleared.
  QString Title() const;
  QStringList Lines() const;
  int LineCount() const { return m_nLineCount; }

 protected:
  void focusInEvent(QFocusEvent* event) override;
  // The details take no mouse input, so the pane shows the whole text of a cut line.
  bool event(QEvent* event) override;

 private:
  QString m_strSerial;
  QString m_strPort;
  QString m_strStatus;
  QWidget* m_pDetails = nullptr;
  CIconLabel* m_pIcon = nullptr;
  CElidedLabel* m_pTitle = nullptr;
  CElidedLabel* m_pLines[3] = {};
  int m_nLineCount = 0;
  bool m_bShown = false;
  CListViewDevices* m_pView = nullptr;
  CShellDataModel* m_pModel = nullptr;
};
