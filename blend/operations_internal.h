// The normal-map operations with a chosen instruction set's forms, for the
// tests and benchmarks; not installed. The public functions of
// normweave/operations.h call these with bestForms().
#pragma once

#include "blend/operations_forms.h"
#include "normweave/operations.h"

namespace normweave::ops {

template <typename T>
NormalCounts renormalizeWith(const Forms& forms, const T* const* in, T* const* out,
                             const Band& band, const NormalOptions& options);
template <typename T>
NormalCounts flipGreenWith(const Forms& forms, const T* const* in, T* const* out, const Band& band,
                           const NormalOptions& options);
template <typename T>
NormalCounts reconstructZWith(const Forms& forms, const T* const* in, T* const* out,
                              const Band& band, const ReconstructOptions& options);
/// `rows` holds the base, the detail and the output rows.
template <typename T>
struct DetailRows {
  const T* const* base;
  const T* const* detail;
  T* const* out;
};
template <typename T>
NormalCounts detailWith(const Forms& forms, const DetailRows<T>& rows, const Band& band,
                        const DetailOptions& options);
template <typename H, typename T>
NormalCounts fromHeightWith(const Forms& forms, const H* const* heights, T* const* out,
                            const Band& band, const HeightOptions& options);

}  // namespace normweave::ops
