#pragma once

#include <functional>

class QLabel;
class QWidget;

namespace qv {

// Marks a label that reports state (a connection, an error, a transfer): assistive technology
// sees it as a status line (role "status bar") named by its text, not as a plain caption.
void markStatus(QLabel* label);

// Tells assistive technology that a status line's text changed, so a screen reader speaks it
// without the operator moving the focus there.
void announceChange(QWidget* widget);

// Also told of every announcement, whether or not a screen reader listens (tests use it; an
// empty function removes it).
void setAnnouncementObserver(std::function<void(QWidget*)> observer);

}  // namespace qv
