#pragma once

#include <functional>

class QSlider;

namespace lumo::ui {

// Calls `handler` each time the user finishes moving `slider`: lets go of the mouse (after a
// drag, or a click on the groove, however long it repeated), releases a key that moved it,
// or turns the wheel by a step that moved it. Nothing happens while the thumb is dragged;
// letting go where it started still counts. A disabled slider never calls it. The handler
// runs after the slider has taken its final position. Lives as long as the slider.
void OnEndOfTracking(QSlider* slider, std::function<void()> handler);

// Shows the slider's position in a tooltip beside the thumb while it is dragged.
void ShowPositionWhileDragged(QSlider* slider);

}  // namespace lumo::ui
