// "Select Remote Computer": the computers of the local network in a tree, filled by a worker
// thread through EnumerateNetworkResources, for the Add Remote USB Client dialog. The caller
// sets the network type, runs the dialog and, after OK, reads the chosen name (a computer's
// remote name as the neighbourhood reports it, leading backslashes included).
#pragma once

#include <QDialog>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "gui/app/netnb_enum.h"

class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

inline constexpr char16_t kTextBrowseError[] = u"Error while browsing network";

class CNetworkBrowseDlg : public QDialog {
  Q_OBJECT

 public:
  // source: where the neighbourhood comes from; null = the local network through Avahi,
  // else the hosts the system knows.
  explicit CNetworkBrowseDlg(QWidget* parent = nullptr,
                             std::shared_ptr<INetResourceSource> source = nullptr);
  // Tells the worker to stop and waits for it (it stops at its next entry).
  ~CNetworkBrowseDlg() override;

  int m_nNetType = -1;  // the Add Remote USB Client dialog sets kWnncNetLanman
  const std::u16string& Name() const { return m_strName; }

  // Set while a worker walks the network (process-wide); the creator clears it first.
  static bool IsBusy() { return s_bBusy.load(); }
  static void ClearBusy() { s_bBusy = false; }

  QTreeWidget* Tree() const { return m_pTree; }
  QPushButton* OkButton() const { return m_pOk; }
  QLineEdit* NameEdit() const { return m_pEdit; }

  void accept() override;
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  struct BrowseThreadContext;
  void OnInitDialog();
  static void BrowseThread(std::shared_ptr<BrowseThreadContext> context);
  void FillTree(const std::list<_NETBIOS_NAME>& nodes, QTreeWidgetItem* parent);
  void OnTreeSelChanged();
  void Fail();
  void StopWorker();

  static std::atomic<bool> s_bBusy;

  QTreeWidget* m_pTree = nullptr;
  QLineEdit* m_pEdit = nullptr;
  QPushButton* m_pOk = nullptr;
  std::u16string m_strName;
  std::shared_ptr<INetResourceSource> m_source;
  std::shared_ptr<BrowseThreadContext> m_context;
  std::thread m_worker;
  bool m_bStarted = false;
};
