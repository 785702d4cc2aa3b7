#include "batch/report.h"

#include <cstdio>
#include <cstring>

namespace batch {
namespace {

// The length of the well-formed UTF-8 sequence at `at` (no overlong forms,
// no surrogates, nothing above U+10FFFF); 0 if none starts there.
std::size_t utf8Length(const std::string& text, std::size_t at) {
  auto byte = [&](std::size_t k) {
    return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0u;
  };
  const unsigned c = byte(0);
  std::size_t length = 0;
  unsigned low = 0x80;  // the bounds of the second byte
  unsigned high = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    length = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    length = 3;
    if (c == 0xe0) low = 0xa0;   // overlong below U+0800
    if (c == 0xed) high = 0x9f;  // the surrogates U+D800 to U+DFFF
  } else if (c >= 0xf0 && c <= 0xf4) {
    length = 4;
    if (c == 0xf0) low = 0x90;   // overlong below U+10000
    if (c == 0xf4) high = 0x8f;  // above U+10FFFF
  } else {
    return 0;
  }
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((byte(k) & 0xc0) != 0x80) return 0;
  }
  return length;
}

const char* statusName(Status status) {
  return status == Status::kDone ? "done" : status == Status::kSkipped ? "skipped" : "failed";
}

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// The operation, when it is not the bump, and the option of its own.
std::string operationText(const Settings& settings) {
  std::string text;
  switch (settings.operation) {
    case Operation::kBump:
      return text;
    case Operation::kDetail:
      text = settings.method == normweave::DetailMethod::kRnm        ? "rnm"
             : settings.method == normweave::DetailMethod::kWhiteout ? "whiteout"
                                                                     : "udn";
      text = ", \"method\": \"" + text + "\"";
      break;
    case Operation::kFromHeight:
      text = settings.kernel == normweave::HeightKernel::kSobel    ? "sobel"
             : settings.kernel == normweave::HeightKernel::kScharr ? "scharr"
                                                                   : "central";
      text = ", \"kernel\": \"" + text + "\"";
      break;
    case Operation::kReconstructZ:
      text = std::string(", \"xy\": \"") + (settings.xy == normweave::ZSource::kRg ? "rg" : "ag") +
             "\"";
      break;
    default:
      break;
  }
  return std::string(", \"op\": \"") + operationName(settings.operation) + "\"" + text;
}

// The options every job of the run shares, as one JSON object.
std::string optionsText(const Settings& settings, bool update) {
  const char* edges = settings.edges == normweave::Edges::kTilt   ? "tilt"
                      : settings.edges == normweave::Edges::kWrap ? "wrap"
                                                                  : "clamp";
  const std::string depth =
      settings.depth == 0 ? std::string("\"same\"") : std::to_string(settings.depth);
  return std::string("{\"edges\": \"") + edges + "\", \"green\": \"" +
         (settings.green == normweave::Green::kUp ? "up" : "down") + "\", \"depth\": " + depth +
         ", \"update\": " + (update ? "true" : "false") + operationText(settings) + "}";
}

// The image's size and its depths, where the headers of the job's maps are
// known ("height" is the second map's: the height or detail map).
std::string imageText(const Reported& r, const Settings& settings) {
  const bool normal = takesNormalMap(settings.operation);
  const bool second = takesSecondMap(settings.operation);
  if ((normal && !r.normal.known) || (second && !r.height.known)) return {};
  const Header& size = normal ? r.normal : r.height;
  const int output = settings.depth == 0 ? size.depth : settings.depth;
  std::string depths;
  if (normal) depths += "\"normal\": " + std::to_string(r.normal.depth) + ", ";
  if (second) depths += "\"height\": " + std::to_string(r.height.depth) + ", ";
  return ", \"size\": [" + std::to_string(size.width) + ", " + std::to_string(size.height) +
         "], \"depths\": {" + depths + "\"output\": " + std::to_string(output) + "}";
}

// An operation's counts of the texels it checked, where it has them.
std::string countsText(const Reported& r) {
  if (!r.finished || !r.outcome.counted) return {};
  return ", \"off_unit\": " + std::to_string(r.outcome.counts.offUnit) +
         ", \"negative_z\": " + std::to_string(r.outcome.counts.negativeZ);
}

// Whether a name in a depfile may hold `c`, escaped or not: Ninja ends a
// name at any other.
bool depfileCharacter(char c) {
  static const char kOthers[] = "+,/_:.~()}{%=@[]!-\\ #$";
  return static_cast<unsigned char>(c) >= 0x80 || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && std::strchr(kOthers, c) != nullptr);
}

}  // namespace

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (std::size_t length = utf8Length(text, i)) {
      out.append(text, i, length);
      i += length;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out + "\"";
}

std::string reportText(const std::vector<Reported>& jobs, const Settings& settings, bool update) {
  const std::string options = optionsText(settings, update);
  std::string out = "[\n";
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const Reported& r = jobs[i];
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", r.outcome.seconds);
    out += "  {\"normal\": " + jsonString(r.job->normal) +
           ", \"height\": " + jsonString(r.job->height) +
           ", \"destination\": " + jsonString(r.job->destination) + ", \"status\": \"" +
           (r.finished ? statusName(r.outcome.status) : "failed") + "\", \"message\": " +
           jsonString(r.finished ? r.outcome.message : "not run: the batch was stopped") +
           ", \"seconds\": " + seconds + ", \"scale\": " + number(r.job->scale) +
           ", \"options\": " + options + imageText(r, settings) + countsText(r) + "}" +
           (i + 1 < jobs.size() ? "," : "") + "\n";
  }
  return out + "]\n";
}

bool depfileName(const std::string& name, std::string& escaped) {
  if (name.empty() || name.back() == '\\') return false;
  std::size_t backslashes = 0;  // those just before the character at hand
  for (char c : name) {
    if (!depfileCharacter(c)) return false;
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == ' ' || c == '#') {
      escaped.append(2 * backslashes + 1, '\\');
    } else {
      escaped.append(backslashes, '\\');
    }
    escaped += c == '$' ? "$$" : std::string(1, c);
    backslashes = 0;
  }
  return true;
}

std::string depfileText(const std::vector<Reported>& jobs, std::vector<std::string>& unnamed) {
  std::string text;
  for (const Reported& r : jobs) {
    if (!r.finished || r.outcome.status == Status::kFailed) continue;
    std::string line;
    bool named = true;
    // The destination, then the inputs the job has (an empty name is none).
    for (const std::string* name : {&r.job->destination, &r.job->normal, &r.job->height}) {
      std::string escaped;
      if (name->empty() && name != &r.job->destination) continue;
      if (!depfileName(*name, escaped)) {
        unnamed.push_back(*name);
        named = false;
        break;
      }
      line += (name == &r.job->destination ? "" : " ") + escaped +
              (name == &r.job->destination ? ":" : "");
    }
    if (named) text += line + "\n";
  }
  return text;
}

}  // namespace batch
