// THintWindowEx: every control hint of the program shown as a balloon with an
// icon, a bold title and a body, from the hint tag language (UnitHintText).
// Installed once on the application, it takes the tooltip events of every
// widget; the balloon points at the middle of the control's bottom edge.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "Dravel/UnitHintText.h"

class QLabel;

namespace Dravel {

// The balloon itself: a frameless tip window with a pointer at the top.
class TBalloonWidget : public QWidget {
  Q_OBJECT
 public:
  TBalloonWidget();
  // Fills and places the balloon so that its pointer touches TipPoint
  // (global coordinates); MaxWidth bounds the text.
  void ShowHint(const THint& Hint, const QPoint& TipPoint, int MaxWidth);
  QLabel* TitleLabel() const { return title_; }
  QLabel* BodyLabel() const { return body_; }
  QLabel* IconLabel() const { return icon_; }

 protected:
  void paintEvent(QPaintEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;

 private:
  QLabel *icon_, *title_, *body_;
  int pointerX_ = 20;
  bool below_ = true;
};

class THintWindowEx : public QObject {
  Q_OBJECT
 public:
  explicit THintWindowEx(QObject* Parent = nullptr);
  ~THintWindowEx() override;
  // Whether hints show at all (the ShowTooltips setting); default: always.
  std::function<bool()> Enabled;
  // How long a hint stays up.
  int HidePauseMs = 60000;

  // Shows the hint of Control (the rules of the hint control: a label's
  // buddy when the label has no hint of its own); false when it has none.
  bool ShowFor(QWidget* Control);
  void HideHint();
  TBalloonWidget& Balloon() { return *balloon_; }
  QWidget* HintControl() const { return control_; }

  // The control whose hint is shown for Widget, and the hint text.
  static QWidget* HintControlOf(QWidget* Widget, QString& Hint);

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  TBalloonWidget* balloon_;
  QPointer<QWidget> control_;
  QTimer hideTimer_;
};

}  // namespace Dravel
