#pragma once
// The pointer of a fresh X server sits in the middle of the screen, over the
// window, where it would hover the plot and the buttons in the shots: this
// moves it to the screen's far corner, outside the 1280 x 800 window.

namespace tovarin::test {

void pointer_to_corner();

}  // namespace tovarin::test
