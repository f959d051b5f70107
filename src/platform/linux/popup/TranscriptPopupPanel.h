#pragma once

#include <QString>
#include <QTextLayout>
#include <QWidget>
#include <functional>
#include <utility>

class QVariantAnimation;

namespace sorvane {

class NonActivatingButton;

/// The text of the panel: wraps at word boundaries, or anywhere within a word too long for a line
/// (Japanese has no spaces to break at); always plain text, never markup.
class TranscriptLabel final : public QWidget {
public:
    TranscriptLabel(const QString& text, const QFont& font, QWidget* parent);

    const QString& text() const { return text_; }
    /// The height of `text` laid out `width` wide in `font`, lines and their leading included.
    static double measureHeight(const QString& text, const QFont& font, int width);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QString text_;
    QTextLayout layout_;
};

/// The transcript panel: a light rounded window with the transcript, "貼り付け" and "✕". It never
/// takes the keyboard focus (not on show, hover or click), stays above normal windows and reports
/// the pointer entering and leaving it.
///
/// With `translucent` (a compositing manager draws the desktop) the corners are see-through and
/// the window's opacity shows; without one the rounded shape comes from a window mask instead of
/// black corners, and the opacity is only a hint that nothing draws.
class TranscriptPopupPanel final : public QWidget {
public:
    /// What the panel reports; each may be empty.
    struct Handlers {
        std::function<void()> hoverEntered;
        std::function<void()> hoverLeft;
        std::function<void()> pasteClicked;
        std::function<void()> closeClicked;
    };

    TranscriptPopupPanel(const QString& displayText, bool translucent, Handlers handlers);
    ~TranscriptPopupPanel() override;

    /// Animates the window's opacity to `opacity` over `seconds`, replacing a running animation;
    /// `finished` runs when it gets there (not when it is replaced).
    void fadeTo(double opacity, double seconds, std::function<void()> finished = {});
    /// Replaces what the panel reports to.
    void setHandlers(Handlers handlers) { handlers_ = std::move(handlers); }
    /// Stops reporting anything (the panel is on its way out).
    void detach() { handlers_ = {}; }

    bool isTranslucent() const { return translucent_; }
    // For tests.
    TranscriptLabel* label() const { return label_; }
    NonActivatingButton* pasteButton() const { return pasteButton_; }
    NonActivatingButton* closeButton() const { return closeButton_; }

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool translucent_;
    Handlers handlers_;
    TranscriptLabel* label_ = nullptr;
    NonActivatingButton* pasteButton_ = nullptr;
    NonActivatingButton* closeButton_ = nullptr;
    QVariantAnimation* opacityAnimation_ = nullptr;
};

} // namespace sorvane
