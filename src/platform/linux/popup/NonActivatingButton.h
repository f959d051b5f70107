#pragma once

#include <QAbstractButton>
#include <QColor>

namespace sorvane {

/// A flat button of the transcript panel that never takes the keyboard focus (the window it
/// sits in does not accept focus either), so a click on it leaves the user's window active.
/// It draws its own rounded background, border and title.
class NonActivatingButton final : public QAbstractButton {
public:
    /// How the button is drawn.
    struct Look {
        QColor background = Qt::transparent; ///< transparent: no background, no border
        double cornerRadius = 0.0;
        double borderWidth = 0.0;
        QColor border = Qt::transparent;
        int fontPixels = 12;
        QColor title = Qt::black;
    };

    NonActivatingButton(const QString& title, const Look& look, QWidget* parent);

    const Look& look() const { return look_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Look look_;
};

} // namespace sorvane
