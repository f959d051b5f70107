#pragma once

namespace sorvane {

/// Colour of the processing gauge's fill (RGB components and base opacity, 0 to 1).
struct ProcessingGaugeVisualStyle {
    double fillRed;
    double fillGreen;
    double fillBlue;
    double fillAlpha;
    /// Whether the gauge highlights its leading edge; the gauge draws no highlight.
    bool usesLeadingEdgeHighlight;

    /// The only style the program uses.
    static const ProcessingGaugeVisualStyle standard;

    friend bool operator==(const ProcessingGaugeVisualStyle&, const ProcessingGaugeVisualStyle&) = default;
};

inline constexpr ProcessingGaugeVisualStyle ProcessingGaugeVisualStyle::standard = {
    .fillRed = 0.74,
    .fillGreen = 0.82,
    .fillBlue = 0.9,
    .fillAlpha = 0.52,
    .usesLeadingEdgeHighlight = false,
};

} // namespace sorvane
