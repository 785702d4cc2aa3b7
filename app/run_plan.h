// How a run goes, decided once, up front, from one look at each path.
#pragma once

#include "destination/file_replacement.h"

/// What the run finds out about its paths and arguments before it decodes
/// anything. A fact that was not looked at keeps its default, which allows
/// nothing.
struct RunFacts {
  /// The normal map is a regular file (it is opened first, as in turn).
  bool normalIsRegular = false;
  /// The bump map is a regular file, opened now. Only looked at beside a
  /// regular normal map: a normal map from a pipe may take as long as its
  /// writer likes, and the bump map may be replaced meanwhile.
  bool bumpIsRegular = false;
  /// What the destination is now (looked at only beside two regular inputs).
  FileReplacement::Kind destination = FileReplacement::Kind::kOther;
  /// A file size limit (ulimit -f) is set.
  bool fileSizeLimited = true;
  /// The normal map's header names a format that has a blend, not
  /// interlaced, and its chunks allow reading it row by row (nothing but
  /// IEND after the image data).
  bool normalLaidOutForRows = false;
  /// The blend is tiled (a tiled blend needs the bump map's last row for its
  /// first: read row by row, the bump map is then read twice).
  bool tiled = true;
  /// The bump map's header and chunks allow reading it row by row, as for
  /// the normal map (looked at only where bumpLayoutCounts() says).
  bool bumpLaidOutForRows = false;
};

/// The ways a run can go. Whatever the way, its output, its bytes and what
/// it leaves behind are those of the run with every step in turn.
struct RunPlan {
  /// The bump map is decoded on a thread of its own while the normal map is
  /// read. Only a regular file is read early: opening or reading a pipe or a
  /// device could be noticed (its data would be gone) should the run stop
  /// at the normal map, before the bump map is due.
  bool readBumpEarly = false;
  /// The normal map is decoded row by row into a ring, and the destination
  /// opened (its contents hidden until the inputs are known sound) before
  /// the normal map is read to its end. Only where that cannot be seen: the
  /// destination is a regular file or none yet (a pipe's reader would
  /// notice the open), and no file size limit could stop the save before
  /// the inputs' libpng lines are printed.
  bool readNormalRowByRow = false;
  /// The bump map is decoded row by row too, into a ring, and each band
  /// blended once the bump rows it reads are there (tiled, once a first
  /// reading has found the last row): only beside a normal map read row by
  /// row (the result is out of sight until the bump map is known sound).
  bool readBumpRowByRow = false;
};

RunPlan planRun(const RunFacts& facts);

/// Whether the bump map's layout can change the plan: worth walking its
/// chunks for.
bool bumpLayoutCounts(const RunFacts& facts);

/// Whether a file size limit is set for this process.
bool fileSizeLimited();
