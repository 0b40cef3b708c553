/*
 * Shows control hints as balloons. THintWindowEx works as an event filter: on a ToolTip event it
 * walks from the widget up to its window and picks the first one with a hint, where a label with a
 * buddy stands for that buddy. It parses the hint with ParseHint, using the control's caption and
 * enabled state. TBalloonWidget lays out icon, title and body, places itself under the control's
 * bottom centre and paints a rounded box with a pointer. control_ records which control the
 * visible balloon belongs to; a single-shot timer and the leave, press, key, deactivate and hide
 * events clear it.
 */
#include "Dravel/UnitToolTip.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

namespace Dravel {
namespace {

constexpr int kPointer = 10;  // height of the pointer
constexpr int kRadius = 6;

// The caption of a control as a person reads it: no "&" accelerators.
QString Caption(QWidget* W) {
  QString text;
  if (auto* b = qobject_cast<QAbstractButton*>(W)) text = b->text();
  else if (auto* l = qobject_cast<QLabel*>(W)) text = l->text();
  else if (auto* g = qobject_cast<QGroupBox*>(W)) text = g->title();
  else text = W->windowTitle();
  // "&&" stands for a literal ampersand, so it is parked as 0x1 while the accelerator markers are
  // removed. Example: "Save && &Quit" gives "Save & Quit".
  text.replace("&&", QString(QChar(0x1)));
  text.remove('&');
  text.replace(QChar(0x1), "&");
  return text;
}

}  // namespace

TBalloonWidget::TBalloonWidget() : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint) {
  setObjectName("HintWindow");
  // A translucent background means only the painted path shows; showing without activation leaves
  // focus where it was.
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  icon_ = new QLabel(this);
  title_ = new QLabel(this);
  QFont bold = title_->font();
  bold.setBold(true);
  title_->setFont(bold);
  body_ = new QLabel(this);
  body_->setWordWrap(true);
  for (QLabel* l : {icon_, title_, body_}) l->setTextFormat(Qt::PlainText);
  auto* head = new QHBoxLayout;
  head->setSpacing(6);
  head->addWidget(icon_, 0, Qt::AlignTop);
  head->addWidget(title_, 1);
  auto* layout = new QVBoxLayout(this);
  // The top margin includes kPointer, leaving room for the pointer painted above the box.
  layout->setContentsMargins(10, 8 + kPointer, 10, 8);
  layout->setSpacing(4);
  layout->addLayout(head);
  layout->addWidget(body_);
  // SetFixedSize keeps the widget's size equal to the layout's size hint, so adjustSize fits it to
  // the texts.
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

void TBalloonWidget::ShowHint(const THint& Hint, const QPoint& TipPoint, int MaxWidth) {
  static const QStyle::StandardPixmap icons[] = {QStyle::SP_MessageBoxInformation, QStyle::SP_MessageBoxInformation,
                                                 QStyle::SP_MessageBoxWarning, QStyle::SP_MessageBoxCritical};
  // Only Icon values from hiInformation to hiError show an icon; any other value hides the icon
  // label.
  const bool hasIcon = Hint.Icon >= hiInformation && Hint.Icon <= hiError;
  icon_->setVisible(hasIcon);
  if (hasIcon) icon_->setPixmap(style()->standardIcon(icons[Hint.Icon]).pixmap(20, 20));
  const QString title = QString::fromStdString(BalloonTitle(Hint.Title));
  title_->setText(title);
  title_->setVisible(!title.isEmpty());
  const QString body = QString::fromStdString(Hint.Body).replace("\r\n", "\n");
  body_->setText(body);
  body_->setVisible(!body.isEmpty());
  body_->setMaximumWidth(std::max(120, MaxWidth));
  // Short texts keep their width; long ones wrap at the maximum.
  body_->setMinimumWidth(std::min(std::max(120, MaxWidth), body_->fontMetrics().horizontalAdvance(body) + 4));
  adjustSize();
  QRect area = QApplication::primaryScreen() ? QApplication::primaryScreen()->availableGeometry() : QRect();
  if (QScreen* s = QApplication::screenAt(TipPoint)) area = s->availableGeometry();
  // The balloon starts 24 px left of the tip and is clamped into the screen area. Example: area
  // right 1919, width 300, tip x 1900 gives x 1619 and pointerX 281.
  int x = TipPoint.x() - 24;
  if (area.isValid()) x = std::clamp(x, area.left(), std::max(area.left(), area.right() - width()));
  // The pointer stays at least kRadius+kPointer (16 px) from either edge, clear of the rounded
  // corners.
  pointerX_ = std::clamp(TipPoint.x() - x, kRadius + kPointer, std::max(kRadius + kPointer, width() - kRadius - kPointer));
  below_ = true;
  move(x, TipPoint.y());
  show();
  raise();
  update();
}

void TBalloonWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The half-pixel offsets put the 1 px pen on pixel centres; the box begins below the strip kept
  // for the pointer.
  QRectF box(0.5, kPointer + 0.5, width() - 1.0, height() - kPointer - 1.0);
  QPainterPath path;
  path.addRoundedRect(box, kRadius, kRadius);
  QPainterPath pointer;
  // The pointer's base lies one pixel inside the box, so the union merges the two shapes without a
  // seam. It runs from pointerX-10 to pointerX+5, with the tip at the top.
  pointer.moveTo(pointerX_ - kPointer, kPointer + 1);
  pointer.lineTo(pointerX_, 0.5);
  pointer.lineTo(pointerX_ + kPointer / 2.0, kPointer + 1);
  pointer.closeSubpath();
  path = path.united(pointer);
  p.setPen(QPen(palette().color(QPalette::ToolTipText), 1));
  p.setBrush(palette().color(QPalette::ToolTipBase));
  p.drawPath(path);
}

void TBalloonWidget::mousePressEvent(QMouseEvent*) { hide(); }

THintWindowEx::THintWindowEx(QObject* Parent) : QObject(Parent), balloon_(new TBalloonWidget) {
  hideTimer_.setSingleShot(true);
  connect(&hideTimer_, &QTimer::timeout, this, &THintWindowEx::HideHint);
}

// The balloon has no parent, so only this destructor frees it.
THintWindowEx::~THintWindowEx() { delete balloon_; }

// Returns the buddy for a label that has one, otherwise Widget itself. Hint is the label's own
// tooltip, or the buddy's when the label has none.
QWidget* THintWindowEx::HintControlOf(QWidget* Widget, QString& Hint) {
  Hint = Widget->toolTip();
  if (auto* label = qobject_cast<QLabel*>(Widget); label && label->buddy()) {
    // A label speaks for the control it names; its own hint wins when it has one.
    if (Hint.isEmpty()) Hint = label->buddy()->toolTip();
    return label->buddy();
  }
  return Widget;
}

bool THintWindowEx::ShowFor(QWidget* Widget) {
  QString hint;
  QWidget* control = HintControlOf(Widget, hint);
  // Returning false lets the caller keep walking up to the parents.
  if (hint.isEmpty()) return false;
  THintControl c;
  c.Present = true;
  c.Caption = Caption(control).toStdString();
  c.Enabled = control->isEnabled();
  const THint parsed = ParseHint(hint.toStdString(), c);
  if (parsed.Title.empty() && parsed.Body.empty()) return false;
  const QPoint tip = control->mapToGlobal(QPoint(control->width() / 2, control->height()));
  // A third of the screen width becomes the body's maximum width; the fixed rectangle is used only
  // when there is no primary screen.
  QRect area = QApplication::primaryScreen() ? QApplication::primaryScreen()->availableGeometry() : QRect(0, 0, 900, 600);
  if (QScreen* s = control->screen()) area = s->availableGeometry();
  control_ = control;
  balloon_->ShowHint(parsed, tip, area.width() / 3);
  // The timer hides the balloon after HidePauseMs even while the pointer stays on the control.
  hideTimer_.start(HidePauseMs);
  return true;
}

void THintWindowEx::HideHint() {
  hideTimer_.stop();
  balloon_->hide();
  control_ = nullptr;
}

bool THintWindowEx::eventFilter(QObject* Watched, QEvent* Event) {
  switch (Event->type()) {
    case QEvent::ToolTip: {
      auto* widget = qobject_cast<QWidget*>(Watched);
      if (!widget || widget == balloon_ || balloon_->isAncestorOf(widget)) return false;
      // Consuming the event also suppresses Qt's own tooltip while hints are switched off.
      if (Enabled && !Enabled()) return true;  // hints are off: nothing shows
      // The deepest widget with a hint under the pointer, as Qt's own tips pick it.
      for (QWidget* w = widget; w; w = w->isWindow() ? nullptr : w->parentWidget()) {
        QString hint;
        HintControlOf(w, hint);
        if (hint.isEmpty()) continue;
        // The same control's balloon is already up: the event is consumed without reshowing, so
        // the hide timer is not restarted.
        if (control_ && balloon_->isVisible() && (w == control_ || HintControlOf(w, hint) == control_)) return true;
        if (ShowFor(w)) return true;
      }
      // No control hint here: what Qt shows itself (an item's own tip) stays.
      HideHint();
      return false;
    }
    case QEvent::Leave:
      // Leaving the control, or the window that holds it, hides its balloon.
      if (control_ && (Watched == control_.data() || Watched == control_->window())) HideHint();
      break;
    case QEvent::MouseButtonPress:
    case QEvent::KeyPress:
    case QEvent::WindowDeactivate:
    case QEvent::Hide:
      if (balloon_->isVisible() && Watched != balloon_) {
        // A Hide event closes the balloon only when the hidden widget is the control itself.
        if (Event->type() == QEvent::Hide && Watched != control_.data()) break;
        HideHint();
      }
      break;
    default: break;
  }
  return false;
}

}  // namespace Dravel
