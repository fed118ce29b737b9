#include "app/ui_big_view.h"

namespace tovarin {

void draw_big_view(App&, float, PictureTexture const&, double) {}

}  // namespace tovarin
