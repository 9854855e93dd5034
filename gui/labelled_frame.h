#pragma once

#include <QGroupBox>
#include <QPixmap>

namespace velkaro {

// A labelled frame that paints its style's frame once per size and look, then copies the
// needed part. Children that redraw often (progress bars and texts) otherwise make the frame
// redraw its background under them each time, which with some styles costs more than the child.
class LabelledFrame : public QGroupBox {
  public:
    explicit LabelledFrame(const QString& title, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    QPixmap cache_;
};

}  // namespace velkaro
