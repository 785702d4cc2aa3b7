// One job of normweave-batch: a normal map and a height map blended into a
// destination, or another operation on normal maps, as safely as
// normweave's own run.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "normweave/blend.h"
#include "normweave/operations.h"
#include "rows/pixel_format.h"

namespace batch {

/// What a batch's jobs do: the bump (a normal map tilted by a height map),
/// or one of the operations on normal maps.
enum class Operation { kBump, kDetail, kFromHeight, kRenormalize, kReconstructZ, kFlipGreen };

/// The operation's name on the command line ("bump", "from-height", ...).
const char* operationName(Operation operation);
/// Whether a job of `operation` takes a second map (the height or detail map).
bool takesSecondMap(Operation operation);
/// Whether a job of `operation` reads a normal map (all but from-height).
bool takesNormalMap(Operation operation);
/// Whether a job of `operation` takes a scale.
bool takesScale(Operation operation);

/// What every job of a batch shares.
struct Settings {
  Operation operation = Operation::kBump;
  normweave::Edges edges = normweave::Edges::kTilt;
  normweave::Green green = normweave::Green::kDown;
  int depth = 0;  // the output's bits a component: 0 for the normal map's, 8 or 16
  /// The processors the job may keep busy at once: with two or more, the
  /// height map is read beside the normal map and the blend runs ahead of
  /// the encoder on the others.
  unsigned processors = 1;
  bool makeFolders = false;  // create the destination's folder when missing
  normweave::DetailMethod method = normweave::DetailMethod::kRnm;    // detail's
  normweave::HeightKernel kernel = normweave::HeightKernel::kSobel;  // from-height's
  normweave::ZSource xy = normweave::ZSource::kRg;                   // reconstruct-z's
  HeightChannel heightChannel = HeightChannel::kGrey;                // bump's height map
};

/// A job's files: `normal` the normal map (detail's base map; empty for
/// from-height), `height` the second map (the height map, detail's detail
/// map; empty for the operations of one normal map).
struct Job {
  std::string normal;
  std::string height;
  std::string destination;
  double scale = 0;
};

enum class Status { kDone, kSkipped, kFailed };

struct Outcome {
  Status status = Status::kFailed;
  std::string file;     // the file a failure is about
  std::string message;  // the reason, in words
  std::uint64_t pixels = 0;
  double seconds = 0;
  /// The operations' counts of the texels they checked (not for a bump).
  bool counted = false;
  normweave::NormalCounts counts;
};

/// Whether `job`'s destination exists and was modified after its inputs.
bool upToDate(const Job& job);

/// Runs `job` on the pipeline the tool runs: the height map read ahead, the
/// normal map row by row where its file allows (else whole), the blend in
/// bands, the destination written through FileReplacement with the normal
/// map's header and chunks. An operation runs the same way, its stage in
/// place of the blend: a detail map is read ahead row by row where its file
/// allows, into the pipeline's ring beside a normal map read row by row, as
/// a height map is; from-height reads the height map whole and writes the
/// rows its stage makes, under the height map's header made RGB. Once
/// `stop` is set, a job under way is given up (its reads too) and its
/// destination left as it was.
Outcome runJob(const Job& job, const Settings& settings, const std::atomic<bool>& stop);

}  // namespace batch
