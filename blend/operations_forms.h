// The arithmetic of the normal-map operations on spans of pixels held as
// separate arrays of doubles, in one form per instruction set. Inputs are
// raw component values (0..max, green already read in the map's
// convention); outputs are encoded components (0..max, as doubles). Every
// step is a correctly rounded sum, product, quotient or square root in the
// order of the plain form, so every form gives the same bits.
#pragma once

#include <cstddef>

#include "cpu/isa.h"

namespace normweave::ops {

/// Pixels per span.
inline constexpr std::size_t kSpan = 256;
/// Counts passed to the forms are multiples of this (the widest group).
inline constexpr std::size_t kLanes = 8;

/// The constants of a component depth: 2 / M, M / 2, M and 4 / M.
struct Coding {
  double step;
  double half;
  double max;
  double limit;
};

/// renormalize, reconstruct-z (in[0] and in[1] the x and y components) and
/// the check, which sets offUnit[i] and negativeZ[i] to 0 or 1.
struct Normals {
  const double* in[3];
  double* out[3];
  unsigned char* offUnit;
  unsigned char* negativeZ;
  Coding coding;
};

struct Details {
  const double* base[3];
  const double* detail[3];
  double* out[3];
  Coding coding;
};

/// Heights of the rows above, at and below the span's pixels: rows[r][i]
/// for i from -1 to the count, so that both neighbours of every pixel are
/// there. `ySign` is -1 for Y down and 1 for Y up.
struct Slopes {
  const double* rows[3];
  double* out[3];
  Coding coding;
  double scale;
  double ySign;
};

using NormalsForm = void (*)(const Normals& span, std::size_t count);
using DetailsForm = void (*)(const Details& span, std::size_t count);
using SlopesForm = void (*)(const Slopes& span, std::size_t count);

struct Forms {
  NormalsForm renormalize;
  NormalsForm reconstruct;
  NormalsForm check;
  DetailsForm detail[3];  // by DetailMethod
  SlopesForm slopes[3];   // by HeightKernel
};

extern const Forms kPlain;
#if NORMWEAVE_X86
extern const Forms kSse2;
extern const Forms kAvx;
extern const Forms kAvx512;
#endif

/// The instruction sets with a form, narrowest first.
inline constexpr Isa kOperationIsas[] = {Isa::kPlain, Isa::kSse2, Isa::kAvx, Isa::kAvx512};

/// The forms of `isa` (kPlain's where the build has none).
const Forms& formsOf(Isa isa);
/// The forms of the widest instruction set this processor runs; decided once.
const Forms& bestForms();

}  // namespace normweave::ops
