#pragma once
// Narrow-band notch tone boundaries of the 11ac layout, in 1/32 MHz from
// the channel centre: a notch at distance d goes to tone 1 + the first
// position whose boundary exceeds d (0 when none does). nbi_128 serves 20
// and 40 MHz channels, nbi_256 80 MHz ones.

#include <array>
#include <cstdint>

namespace quarnell::tonemask {

inline constexpr std::array<uint16_t, 27> nbi_128 = {
    25,  55,  85,  115, 135, 155, 185, 205, 225, 245, 265, 285, 305, 335,
    355, 375, 395, 415, 435, 455, 485, 505, 525, 555, 585, 615, 635};

inline constexpr std::array<uint16_t, 59> nbi_256 = {
    25,  55,  85,   115,  135,  155,  175,  195,  225,  245,  265,  285,  305,  325,  345,
    365, 385, 405,  425,  445,  465,  485,  505,  525,  545,  565,  585,  605,  625,  645,
    665, 695, 715,  735,  755,  775,  795,  815,  835,  855,  875,  895,  915,  935,  955,
    975, 995, 1015, 1035, 1055, 1085, 1105, 1125, 1145, 1175, 1195, 1225, 1255, 1275};

}  // namespace quarnell::tonemask
