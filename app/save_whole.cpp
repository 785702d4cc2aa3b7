/*
 * Writes an image through a file replacement that is committed only once the writer has succeeded.
 */
#include "app/save_whole.h"

#include "destination/file_replacement.h"
#include "image/png_image.h"

int saveWhole(const PngImage& image, const char* path, PngMessageLog* lines,
              IdatCompression compression) {
  // Checked before the open, so an image without rows never touches the destination.
  if (!image.rows()) return 1;
  FileReplacement out;
  if (out.open(path) != 0) return 1;
  PngWriter writer(image, out.stream(), compression);
  writer.keepMessagesIn(lines);
  if (writer.writeAll() != 0) {
    out.abandon();  // errno: a failed write's reason, where it was one
    return 1;
  }
  return out.commit();
}
