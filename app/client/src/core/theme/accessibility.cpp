/*
 * Lets screen readers treat chosen labels as status lines. Marking sets a property on the label,
 * and a factory installed with Qt gives labels with that property their own accessible interface.
 * Qt keeps an interface once made, so a label is marked before assistive technology first asks
 * about it.
 */
#include "core/theme/accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>

namespace qv {

namespace {

constexpr const char* statusProperty = "qvStatus";

std::function<void(QWidget*)>& observer() {
  static std::function<void(QWidget*)> current;
  return current;
}

class StatusLineAccessible : public QAccessibleWidget {
 public:
  explicit StatusLineAccessible(QLabel* label) : QAccessibleWidget(label, QAccessible::StatusBar) {}

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) {
      const auto* label = static_cast<const QLabel*>(widget());
      // An explicit accessible name wins; otherwise the text is read at the moment of asking.
      return label->accessibleName().isEmpty() ? label->text() : label->accessibleName();
    }
    return QAccessibleWidget::text(t);
  }
};

QAccessibleInterface* statusLineFactory(const QString& key, QObject* object) {
  Q_UNUSED(key);
  auto* label = qobject_cast<QLabel*>(object);
  if (label != nullptr && label->property(statusProperty).toBool()) {
    return new StatusLineAccessible(label);
  }
  // Null passes the object on to Qt's other factories.
  return nullptr;
}

}  // namespace

void markStatus(QLabel* label) {
  static const bool installed = [] {
    QAccessible::installFactory(statusLineFactory);
    return true;
  }();
  Q_UNUSED(installed);
  label->setProperty(statusProperty, true);
}

void announceChange(QWidget* widget) {
  // The new text is set before this call, as a reader answers the event by asking for the name
  // again.
  QAccessibleEvent event(widget, QAccessible::NameChanged);
  QAccessible::updateAccessibility(&event);
  if (observer()) {
    observer()(widget);
  }
}

void setAnnouncementObserver(std::function<void(QWidget*)> next) { observer() = std::move(next); }

}  // namespace qv
