#pragma once

#include <QRect>
#include <QStaticText>
#include <QString>
#include <QWidget>

namespace velkaro {

// One line of text under a progress bar: a text that stays the same for many steps and a
// short suffix that changes at every step ("{text} | 12.34%"). The text is laid out once and
// kept; a step lays out and paints only the suffix, and unlike a label a new text never asks
// the window to lay itself out again. A text too long for the line is shortened in the middle
// so that the suffix always shows; the initial text is never shortened.
class ProgressText : public QWidget {
  public:
    explicit ProgressText(const QString& initial, QWidget* parent = nullptr);

    QString text() const { return text_ + suffix_; }
    // Shows `text` followed by `suffix`; returns the part (in own coordinates) that now looks
    // different, empty when nothing does. The caller paints it.
    QRect set_text(const QString& text, const QString& suffix);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void lay_out_text();

    QString initial_;
    QString text_;
    QString suffix_;
    QStaticText shown_text_;
    int text_width_ = 0;
    bool laid_out_ = false;
};

}  // namespace velkaro
