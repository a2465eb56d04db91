/*
 * Lets the user pick a computer from a tree of the network that a worker thread gathers in the
 * background. The first show puts in a placeholder and starts the worker, which enumerates into a
 * list of its own and posts the filling of the tree to the user-interface thread. Dialog and
 * worker share a context whose event cancels the search. Closing the dialog only sets that event;
 * the destructor waits for the thread.
 */
#include "gui/windows/nb_browse_dialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "gui/app/netnb_local.h"
#include "gui/windows/dlg_common.h"
#include "gui/windows/img_scaled_icons.h"
#include "gui/windows/message_box.h"
#include "pal/handle.h"
#include "pal/sync.h"

// True while a worker enumerates. It can drop before the tree is filled, because the filling is
// only queued by then.
std::atomic<bool> CNetworkBrowseDlg::s_bBusy{false};

namespace {

// Icons of the tree (network, domain or workgroup, computer) and of the dialog.
constexpr int kIconNetwork = 2015;
constexpr int kIconDomain = 2016;
constexpr int kIconComputer = 2017;
constexpr int kIconBrowse = 2018;
constexpr int kDataRole = Qt::UserRole;
constexpr int kPlaceholderData = 1;  // the same as a domain's: never enables OK
}  // namespace

// Shared by the dialog and its worker; the cancel event stays open until both are done.
struct CNetworkBrowseDlg::BrowseThreadContext {
  ~BrowseThreadContext() {
    if (hevCancel) CloseHandle(hevCancel);
  }
  // Becomes null when the dialog is destroyed, which the queued filling relies on.
  QPointer<CNetworkBrowseDlg> dialog;
  HANDLE hevCancel = nullptr;
  std::shared_ptr<INetResourceSource> source;
  int nNetType = -1;
};

CNetworkBrowseDlg::CNetworkBrowseDlg(QWidget* parent, std::shared_ptr<INetResourceSource> source)
    : QDialog(parent), m_source(std::move(source)) {
  setWindowTitle(QStringLiteral("Select Remote Computer"));
  // 186 x 196 dialog units at the usual 1.5 / 1.625 pixels per unit.
  resize(279, 319);
  m_pTree = new QTreeWidget(this);
  m_pTree->setIconSize(QSize(ScaleLength(16, GetGlobalImageScale()), ScaleLength(16, GetGlobalImageScale())));
  m_pTree->setHeaderHidden(true);
  m_pTree->setRootIsDecorated(true);
  m_pEdit = new QLineEdit(this);
  auto* buttons = new QDialogButtonBox(this);
  m_pOk = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  // Stays off until OnTreeSelChanged sees a computer selected.
  m_pOk->setEnabled(false);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_pTree, 1);
  layout->addWidget(new QLabel(QStringLiteral("Name:"), this));
  layout->addWidget(m_pEdit);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &CNetworkBrowseDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CNetworkBrowseDlg::reject);
  connect(m_pTree, &QTreeWidget::currentItemChanged, this, [this] { OnTreeSelChanged(); });
}

CNetworkBrowseDlg::~CNetworkBrowseDlg() {
  // The signal must come before the join, or the join would wait for a full enumeration. A thread
  // still joinable when its std::thread is destroyed would end the program.
  StopWorker();
  if (m_worker.joinable()) m_worker.join();
}

void CNetworkBrowseDlg::StopWorker() {
  if (m_context && m_context->hevCancel) SetEvent(m_context->hevCancel);
}

void CNetworkBrowseDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A dialog can be shown more than once; the search starts only the first time.
  if (!m_bStarted) {
    m_bStarted = true;
    OnInitDialog();
  }
}

void CNetworkBrowseDlg::Fail() {
  GuiMessageBoxRequest r;
  r.owner = this;
  r.text = dlg::Q(kTextBrowseError);
  r.caption = windowTitle();
  r.icon = QMessageBox::Critical;
  GuiMessageBox(r);
  m_context.reset();
  // Closing is put off to the event loop, since this runs from within showEvent. It calls the base
  // class directly, as there is no worker to cancel.
  QTimer::singleShot(0, this, [this] { QDialog::reject(); });
}

void CNetworkBrowseDlg::OnInitDialog() {
  setWindowIcon(ScaledIcon(kIconBrowse, ScaleLength(32, GetGlobalImageScale())));
  auto* root = new QTreeWidgetItem(m_pTree, QStringList(QStringLiteral("Network browsing ...")));
  root->setData(0, kDataRole, kPlaceholderData);

  m_context = std::make_shared<BrowseThreadContext>();
  // Manual-reset, so that once set it is seen by the enumeration and by both later checks; an
  // auto-reset event would be used up by the first.
  m_context->hevCancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!m_context->hevCancel) return Fail();
  m_context->dialog = this;
  m_context->source = m_source ? m_source : std::shared_ptr<INetResourceSource>(MakeDefaultNetResourceSource());
  m_context->nNetType = m_nNetType;
  try {
    // The thread gets its own share of the context, so the event and the source outlive the dialog
    // if need be. The constructor throws when no thread can be started.
    m_worker = std::thread(&CNetworkBrowseDlg::BrowseThread, m_context);
  } catch (...) {
    return Fail();
  }
  setCursor(Qt::WaitCursor);
}

void CNetworkBrowseDlg::BrowseThread(std::shared_ptr<BrowseThreadContext> context) {
  s_bBusy = true;
  // Shared with the queued call, which may run after this thread has ended.
  auto nodes = std::make_shared<std::list<_NETBIOS_NAME>>();
  EnumerateNetworkResources(*nodes, nullptr, context->hevCancel, context->nNetType,
                            *context->source);
  if (WaitForSingleObject(context->hevCancel, 0) != WAIT_OBJECT_0) {
    // The tree belongs to the user-interface thread: the filling runs there, and only while
    // the dialog still lives and has not been closed.
    // The dialog's guard is read on the user-interface thread only.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [nodes, context] {
          CNetworkBrowseDlg* dialog = context->dialog.data();
          // Checked again because the dialog may have been closed or destroyed while the call
          // waited in the queue.
          if (!dialog || WaitForSingleObject(context->hevCancel, 0) == WAIT_OBJECT_0) return;
          // Removes the placeholder before the real nodes go in.
          dialog->m_pTree->clear();
          dialog->FillTree(*nodes, nullptr);
          dialog->unsetCursor();
        },
        Qt::QueuedConnection);
  }
  s_bBusy = false;
}

void CNetworkBrowseDlg::FillTree(const std::list<_NETBIOS_NAME>& nodes, QTreeWidgetItem* parent) {
  // Recurses through networks and domains; a null parent means the top level. Computers are
  // leaves, and their children are not looked at.
  for (const _NETBIOS_NAME& node : nodes) {
    const int icon = node.kind == kNodeNetwork  ? kIconNetwork
                     : node.kind == kNodeDomain ? kIconDomain
                                                : kIconComputer;
    const QString text = QString::fromUtf16(node.name);
    auto* item = parent ? new QTreeWidgetItem(parent, QStringList(text))
                        : new QTreeWidgetItem(m_pTree, QStringList(text));
    item->setIcon(0, ScaledIcon(icon, ScaleLength(16, GetGlobalImageScale())));
    // The kind is kept with the item, so that OnTreeSelChanged can tell computers from the rest.
    item->setData(0, kDataRole, node.kind);
    if (node.kind != kNodeComputer) {
      FillTree(node.children, item);
      item->setExpanded(true);
    }
  }
}

void CNetworkBrowseDlg::OnTreeSelChanged() {
  QTreeWidgetItem* item = m_pTree->currentItem();
  const bool computer = item && item->data(0, kDataRole).toInt() == kNodeComputer;
  // Selecting anything but a computer, or nothing at all, empties the name and the edit field and
  // turns OK off.
  m_strName = computer ? dlg::U(item->text(0)) : std::u16string();
  m_pOk->setEnabled(computer);
  m_pEdit->setText(dlg::Q(m_strName));
}

void CNetworkBrowseDlg::accept() {
  StopWorker();
  // The edit field has the last word, not the tree: choosing "PC1" and changing the text to "PC2"
  // returns "PC2".
  m_strName = dlg::U(m_pEdit->text());
  QDialog::accept();
}

void CNetworkBrowseDlg::reject() {
  StopWorker();
  QDialog::reject();
}
