#pragma once

#include <QDialog>
#include <QString>

#include <optional>

class QLineEdit;
class QPushButton;
class QToolButton;

namespace qv {

// Asks for the full path of a local file to send to the customer. The path may be typed, or
// picked with the file chooser beside the field.
class SendFileDialog : public QDialog {
  Q_OBJECT

 public:
  explicit SendFileDialog(QWidget* parent = nullptr);

  QLineEdit* pathField() const { return _path; }
  QPushButton* sendButton() const { return _send; }
  QPushButton* cancelButton() const { return _cancel; }
  QToolButton* browseButton() const { return _browse; }

  // Shows the dialog modally: the field's text after "ارسال" or Enter, nothing after "انصراف"
  // or when dismissed (also when the parent goes away meanwhile).
  static std::optional<QString> ask(QWidget* parent);

 private:
  void _browseForFile();

  QLineEdit* _path = nullptr;
  QPushButton* _send = nullptr;
  QPushButton* _cancel = nullptr;
  QToolButton* _browse = nullptr;
};

}  // namespace qv
