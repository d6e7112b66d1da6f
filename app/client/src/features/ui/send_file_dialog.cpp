/*
 * Collects a file path in a modal dialog and hands back the text as it stands in the field. ask()
 * owns the whole run: it creates the dialog, blocks in exec(), reads the field and deletes the
 * dialog. The file chooser merely fills the same field, so typing and picking end at one value.
 * Accepting does not check that the field is filled or that the file exists; that is left to the
 * caller.
 */
#include "features/ui/send_file_dialog.h"

#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/theme/app_theme.h"

namespace qv {

namespace {

const QString kTitle = QStringLiteral("ارسال فایل به مشتری");
const QString kPathLabel = QStringLiteral("مسیر کامل فایل");
const QString kBrowse = QStringLiteral("انتخاب فایل");

// An example of a full path in the platform's own form.
QString pathHint() {
#ifdef Q_OS_WIN
  return QStringLiteral("C:\\path\\to\\file.ext");
#else
  return QStringLiteral("/path/to/file.ext");
#endif
}

}  // namespace

SendFileDialog::SendFileDialog(QWidget* parent) : QDialog(parent) {
  const AppTheme& theme = AppTheme::light();
  setObjectName(QStringLiteral("sendFileDialog"));
  setWindowTitle(kTitle);
  setModal(true);
  setMinimumWidth(420);

  auto* heading = new QLabel(kTitle, this);
  heading->setTextFormat(Qt::PlainText);
  heading->setFont(theme.pixelFont(22, QFont::Bold));

  _path = new QLineEdit(this);
  _path->setObjectName(QStringLiteral("sendFilePath"));
  _path->setPlaceholderText(pathHint());
  _path->setAccessibleName(kPathLabel);
  _path->setMinimumHeight(44);
  // Paths read left to right whatever the screen's direction.
  _path->setLayoutDirection(Qt::LeftToRight);
  auto* label = new QLabel(kPathLabel, this);
  label->setTextFormat(Qt::PlainText);
  label->setBuddy(_path);
  label->setFont(theme.pixelFont(12));

  _browse = new QToolButton(this);
  _browse->setObjectName(QStringLiteral("sendFileBrowse"));
  _browse->setProperty("qvIcon", true);
  _browse->setIcon(AppTheme::icon(QStringLiteral("folder_open"), theme.colors().primary, 24));
  _browse->setIconSize(QSize(24, 24));
  _browse->setToolTip(kBrowse);
  _browse->setAccessibleName(kBrowse);
  _browse->setCursor(Qt::PointingHandCursor);

  _cancel = new QPushButton(QStringLiteral("انصراف"), this);
  _cancel->setObjectName(QStringLiteral("sendFileCancel"));
  _cancel->setProperty("qvText", true);
  // A focused auto-default button takes over Enter; with this off, Enter still means send while
  // the cancel button has the focus.
  _cancel->setAutoDefault(false);
  _send = new QPushButton(QStringLiteral("ارسال"), this);
  _send->setObjectName(QStringLiteral("sendFileSend"));
  _send->setProperty("qvFilled", true);
  _send->setDefault(true);

  auto* fieldRow = new QHBoxLayout;
  fieldRow->setSpacing(4);
  fieldRow->addWidget(_path, 1);
  fieldRow->addWidget(_browse);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(_cancel);
  buttons->addWidget(_send);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 20, 24, 16);
  column->setSpacing(8);
  column->addWidget(heading);
  column->addSpacing(8);
  column->addWidget(label);
  column->addLayout(fieldRow);
  column->addSpacing(12);
  column->addLayout(buttons);

  connect(_send, &QPushButton::clicked, this, &QDialog::accept);
  connect(_path, &QLineEdit::returnPressed, this, &QDialog::accept);
  connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(_browse, &QToolButton::clicked, this, &SendFileDialog::_browseForFile);
  _path->setFocus(Qt::OtherFocusReason);
}

void SendFileDialog::_browseForFile() {
  // Opens at what is typed so far. Cancelling returns an empty string, which leaves the field as
  // it was.
  const QString chosen = QFileDialog::getOpenFileName(this, kBrowse, _path->text().trimmed());
  if (!chosen.isEmpty()) {
    // The chooser returns forward slashes; on Windows C:/a/b.txt becomes C:\a\b.txt here.
    _path->setText(QDir::toNativeSeparators(chosen));
  }
  _path->setFocus(Qt::OtherFocusReason);
}

std::optional<QString> SendFileDialog::ask(QWidget* parent) {
  // exec() runs its own event loop, in which the parent may be destroyed and take this child with
  // it; the QPointer then turns null.
  QPointer<SendFileDialog> dialog = new SendFileDialog(parent);
  // The dialog must outlive its closing, as the field is read after exec() returns.
  dialog->setAttribute(Qt::WA_DeleteOnClose, false);
  const int result = dialog->exec();
  if (!dialog) {
    return std::nullopt;  // the screen went away under the dialog
  }
  // Accepting an empty field gives an empty string; dismissing gives no value at all.
  std::optional<QString> path;
  if (result == QDialog::Accepted) {
    path = dialog->pathField()->text();
  }
  // Without this the closed dialog would stay as a child until the parent goes.
  delete dialog.data();
  return path;
}

}  // namespace qv
