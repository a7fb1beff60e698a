#pragma once

namespace orvalink::host {

// 96 DPI is 100 %.
inline double ScaleFactorForDpi(unsigned dpi) { return dpi / 96.0; }

// Logical to physical pixels; the fraction is truncated toward zero.
inline int Scale(int logical, double scale_factor) {
  return static_cast<int>(static_cast<double>(logical) * scale_factor);
}

}  // namespace orvalink::host
