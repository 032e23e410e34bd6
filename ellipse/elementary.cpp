// PLACEHOLDER on the ellipse-core branch only: replaced by the layer's own
// functions before anything is merged into main.
#include "elementary.h"

#include <cmath>

namespace ellipse {

double atan2(double y, double x) { return std::atan2(y, x); }
double sin(double x) { return std::sin(x); }
double cos(double x) { return std::cos(x); }

}  // namespace ellipse
