#pragma once

#include <QRect>
#include <QWidget>

class QStyleOptionProgressBar;

namespace velkaro {

// A determinate progress bar drawn by the style like any other, that reports which strip a new
// value changed instead of redrawing itself whole: the panels redraw every progress step at
// once, and a whole bar costs far more to paint with some styles than the few pixels that move.
class ProgressBar : public QWidget {
  public:
    explicit ProgressBar(int maximum, QWidget* parent = nullptr);

    int value() const { return value_; }
    int maximum() const { return maximum_; }
    // Stores the value and returns the part of the bar (in its own coordinates) that now looks
    // different; empty when nothing visible changed. The caller paints it.
    QRect set_value(int value);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void fill_option(QStyleOptionProgressBar& option) const;
    int filled_edge(int value) const;

    int maximum_;
    int value_ = 0;
};

}  // namespace velkaro
