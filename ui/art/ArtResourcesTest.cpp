// The images the program and the modules name must be in the right manifest, in the size
// their scripts and code use them at, each with a 2x twin of exactly twice the size; the two
// sounds must be short, equally loud and different. A missing or mis-sized image fails here
// instead of drawing nothing in front of a user.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TavResources.h"

namespace {

// Every manifest and sound path below is taken relative to this source root.
const std::string kRoot = QUILLON_SOURCE_DIR;
const std::string kApp = "app/ui/resources.txt";
const std::string kSignIn = "modules/signin/ui/resources.txt";
const std::string kCommunication = "modules/communication/ui/resources.txt";

// One "type id file" line of a manifest; readManifest makes file absolute.
struct ManifestLine {
  std::string type;
  int id = 0;
  std::string file;  // absolute
};

// A missing file reads as an empty list, which the tests treat as a failure. Blank lines, lines
// starting with '#' and lines without all three fields are skipped. A file named "a.png" in
// app/ui/resources.txt becomes kRoot/app/ui/a.png.
std::vector<ManifestLine> readManifest(const std::string& relative) {
  std::vector<ManifestLine> lines;
  const std::string path = kRoot + "/" + relative;
  const std::string base = path.substr(0, path.rfind('/'));
  std::ifstream in(path);
  std::string text;
  while (std::getline(in, text)) {
    if (text.empty() || text[0] == '#') {
      continue;
    }
    std::istringstream fields(text);
    ManifestLine line;
    // Fields are split on whitespace, so a file name must not contain spaces, and anything after
    // the third field is ignored.
    if (fields >> line.type >> line.id >> line.file) {
      line.file = base + "/" + line.file;
      lines.push_back(line);
    }
  }
  return lines;
}

// A default PngSize is invalid, so the `return {}` lines below mean "not a readable PNG".
struct PngSize {
  bool valid = false;
  int width = 0;
  int height = 0;
};

// Most significant byte first: bytes 00 00 01 2C give 300.
uint32_t bigEndian(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The size from the PNG header (signature, then the IHDR chunk).
PngSize readPngSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char header[24] = {};
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) {
    return {};
  }
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (std::memcmp(header, kSignature, 8) != 0 || std::memcmp(header + 12, "IHDR", 4) != 0) {
    return {};
  }
  return {true, static_cast<int>(bigEndian(header + 16)), static_cast<int>(bigEndian(header + 20))};
}

// Returns the first line with that type and id, pointing into lines, so it is valid only while
// that vector lives.
const ManifestLine* find(const std::vector<ManifestLine>& lines, const std::string& type, int id) {
  for (const ManifestLine& line : lines) {
    if (line.type == type && line.id == id) {
      return &line;
    }
  }
  return nullptr;
}

// How an image is used, and so which sizes work.
enum class Use {
  kExact,  // drawn at its size (or stretched over a widget of that size): width x height
  kStrip,  // |count| equal states or slices side by side, each width x height
  kNine,   // cut into nine pieces with borders left, top, right, bottom: at least
           // left + 2 + right wide and top + 2 + bottom high
  kIcon,   // a square icon of any size
};

// The meaning of a to d depends on use, as the comment on them says; namedBy goes into the failure
// trace.
struct Named {
  const std::string* manifest;
  int id;
  Use use;
  int a, b, c, d;  // kExact: w, h; kStrip: count, w, h; kNine: l, t, r, b
  const char* namedBy;
};

// Every image id that the program's and the modules' scripts and code name, with the size
// they use it at (ui/art/README.md for the ones whose size the design chose).
const Named kNamed[] = {
    // The program's shared images (also used by the modules' dialogs through the program's
    // module handle).
    {&kApp, 300, Use::kNine, 20, 120, 20, 20, "message, about and close-choice dialogs"},
    {&kApp, 301, Use::kExact, 44, 44, 0, 0, "message dialog: exclaim 44 x 44"},
    {&kApp, 310, Use::kStrip, 4, 34, 17, 0, "close button: four states of 34 x 17"},
    {&kApp, 320, Use::kStrip, 4, 34, 17, 0, "minimise button of the sign-in dialog"},
    {&kApp, 321, Use::kExact, 80, 25, 0, 0, "button face normal/disabled, buttons 80 x 25"},
    {&kApp, 322, Use::kExact, 80, 25, 0, 0, "button face hot"},
    {&kApp, 323, Use::kExact, 80, 25, 0, 0, "button face pressed"},
    {&kApp, 331, Use::kStrip, 4, 14, 14, 0, "check box unchecked, n h p d"},
    {&kApp, 332, Use::kStrip, 4, 14, 14, 0, "check box checked, n h p d"},
    {&kApp, 341, Use::kStrip, 4, 14, 14, 0, "combo item unselected, n h p d"},
    {&kApp, 342, Use::kStrip, 4, 14, 14, 0, "combo item selected, n h p d"},
    {&kApp, 200, Use::kExact, 50, 50, 0, 0, "default portrait in the 50 x 50 portrait boxes"},
    {&kApp, 800, Use::kExact, 50, 50, 0, 0, "about dialog picture 50 x 50"},
    {&kApp, 130, Use::kIcon, 0, 0, 0, 0, "program icon"},
    // The sign-in module.
    {&kSignIn, 201, Use::kExact, 360, 290, 0, 0, "sign-in dialog, fits its background"},
    {&kSignIn, 127, Use::kExact, 64, 64, 0, 0, "portraitBack 64 x 64"},
    {&kSignIn, 226, Use::kExact, 44, 44, 0, 0, "error panel exclaim"},
    {&kSignIn, 202, Use::kStrip, 4, 16, 16, 0, "edit frames n h f d"},
    {&kSignIn, 203, Use::kStrip, 4, 236, 32, 0, "buttonSignIn 236 x 32"},
    {&kSignIn, 204, Use::kStrip, 4, 96, 30, 0, "secondary buttons 96 x 30"},
    {&kSignIn, 205, Use::kStrip, 4, 96, 30, 0, "primary small buttons 96 x 30"},
    {&kSignIn, 206, Use::kStrip, 4, 14, 14, 0, "check box unchecked"},
    {&kSignIn, 207, Use::kStrip, 4, 14, 14, 0, "check box checked"},
    {&kSignIn, 208, Use::kExact, 1, 12, 0, 0, "devider between the links"},
    {&kSignIn, 209, Use::kNine, 24, 12, 8, 8, "bubble"},
    {&kSignIn, 210, Use::kExact, 20, 20, 0, 0, "exclaimOfCaptcha"},
    {&kSignIn, 211, Use::kExact, 60, 22, 0, 0, "boxOfCaptcha 60 x 22"},
    {&kSignIn, 128, Use::kNine, 6, 6, 6, 6, "tray menu background"},
    {&kSignIn, 129, Use::kStrip, 2, 16, 16, 0, "tray menu icon, cut NS"},
    {&kSignIn, 130, Use::kStrip, 2, 16, 16, 0, "tray menu icon, cut NS"},
    {&kSignIn, 131, Use::kStrip, 2, 16, 16, 0, "tray menu icon, cut NS"},
    {&kSignIn, 132, Use::kExact, 114, 33, 0, 0, "tray menu highlight, first row"},
    {&kSignIn, 133, Use::kExact, 114, 30, 0, 0, "tray menu highlight, middle rows"},
    {&kSignIn, 134, Use::kExact, 114, 33, 0, 0, "tray menu highlight, last row"},
    {&kSignIn, 101, Use::kIcon, 0, 0, 0, 0, "tray icon"},
    {&kSignIn, 102, Use::kIcon, 0, 0, 0, 0, "tray icon offline"},
    // The communication module.
    {&kCommunication, 300, Use::kNine, 90, 50, 60, 20, "panel background"},
    {&kCommunication, 301, Use::kExact, 330, 40, 0, 0, "blueBanner"},
    {&kCommunication, 302, Use::kExact, 54, 54, 0, 0, "portraitBack"},
    {&kCommunication, 303, Use::kStrip, 4, 17, 17, 0, "triangle 17 x 17"},
    {&kCommunication, 310, Use::kStrip, 4, 28, 22, 0, "panel XButton"},
    {&kCommunication, 320, Use::kStrip, 4, 28, 22, 0, "panel minButton"},
    {&kCommunication, 304, Use::kStrip, 4, 30, 26, 0, "recept, cut NHPS, 30 x 26"},
    {&kCommunication, 305, Use::kStrip, 4, 30, 26, 0, "focusOn, cut NHPS, 30 x 26"},
    {&kCommunication, 306, Use::kStrip, 4, 30, 26, 0, "chat, cut NHPS, 30 x 26"},
    {&kCommunication, 307, Use::kStrip, 4, 30, 26, 0, "reply, cut NHPS, 30 x 26"},
    {&kCommunication, 308, Use::kStrip, 4, 30, 26, 0, "at, cut NHPS, 30 x 26"},
    {&kCommunication, 309, Use::kStrip, 4, 30, 26, 0, "todo, cut NHPS, 30 x 26"},
    {&kCommunication, 311, Use::kExact, 108, 24, 0, 0, "innerButtonNormal 108 x 24"},
    {&kCommunication, 312, Use::kExact, 108, 24, 0, 0, "innerButtonPush 108 x 24"},
    {&kCommunication, 313, Use::kExact, 98, 24, 0, 0, "innerButtonXNormal 98 x 24"},
    {&kCommunication, 314, Use::kExact, 98, 24, 0, 0, "innerButtonXPush 98 x 24"},
    {&kCommunication, 333, Use::kStrip, 2, 20, 18, 0, "badge red, cut 2, 20 x 18"},
    {&kCommunication, 334, Use::kStrip, 2, 20, 18, 0, "badge redr, cut 2, 20 x 18"},
    {&kCommunication, 127, Use::kNine, 76, 12, 12, 8, "panel menu background"},
    {&kCommunication, 128, Use::kExact, 114, 33, 0, 0, "panel menu highlight, first row"},
    {&kCommunication, 129, Use::kExact, 114, 30, 0, 0, "panel menu highlight, middle rows"},
    {&kCommunication, 130, Use::kExact, 114, 33, 0, 0, "panel menu highlight, last row"},
    {&kCommunication, 132, Use::kStrip, 2, 16, 16, 0, "panel menu icon, cut NS"},
    {&kCommunication, 133, Use::kStrip, 2, 16, 16, 0, "panel menu icon, cut NS"},
    {&kCommunication, 134, Use::kStrip, 2, 16, 16, 0, "panel menu checked icon, cut NS"},
    {&kCommunication, 136, Use::kStrip, 2, 16, 16, 0, "panel menu icon, cut NS"},
};

// Each manifest is read once and must not be empty. Then every entry of kNamed is checked against
// its own manifest only.
TEST(ArtResourcesTest, EveryNamedImageIsInItsManifestInTheSizeItIsUsedAt) {
  std::map<std::string, std::vector<ManifestLine>> manifests;
  for (const std::string* m : {&kApp, &kSignIn, &kCommunication}) {
    manifests[*m] = readManifest(*m);
    ASSERT_FALSE(manifests[*m].empty()) << *m;
  }
  for (const Named& named : kNamed) {
    SCOPED_TRACE(*named.manifest + " id " + std::to_string(named.id) + " (" + named.namedBy + ")");
    const std::vector<ManifestLine>& lines = manifests[*named.manifest];
    // An icon is looked up as type ICON, not PNG. It must be square and at least 64 pixels wide,
    // with no particular size.
    if (named.use == Use::kIcon) {
      const ManifestLine* icon = find(lines, "ICON", named.id);
      ASSERT_NE(icon, nullptr);
      const PngSize size = readPngSize(icon->file);
      ASSERT_TRUE(size.valid) << icon->file;
      EXPECT_EQ(size.width, size.height);
      EXPECT_GE(size.width, 64);
      continue;
    }
    const ManifestLine* one = find(lines, "PNG", named.id);
    ASSERT_NE(one, nullptr);
    const PngSize size = readPngSize(one->file);
    ASSERT_TRUE(size.valid) << one->file;
    switch (named.use) {
      case Use::kExact:
        EXPECT_EQ(size.width, named.a);
        EXPECT_EQ(size.height, named.b);
        break;
      // A strip's width is count times the slice width: four close-button slices of 34 x 17 need
      // an image 136 x 17.
      case Use::kStrip:
        EXPECT_EQ(size.width, named.a * named.b);
        EXPECT_EQ(size.height, named.c);
        break;
      // A nine-piece image needs at least 2 pixels between the borders; borders 20, 120, 20, 20
      // need at least 42 x 142.
      case Use::kNine:
        EXPECT_GE(size.width, named.a + 2 + named.c);
        EXPECT_GE(size.height, named.b + 2 + named.d);
        break;
      // kIcon was handled above; the case keeps the switch complete.
      case Use::kIcon:
        break;
    }
  }
}

// Checks in both directions: each PNG needs a PNG2X with the same id, and each PNG2X needs a PNG.
TEST(ArtResourcesTest, EveryImageHasATwiceAsLargeTwin) {
  for (const std::string* m : {&kApp, &kSignIn, &kCommunication}) {
    const std::vector<ManifestLine> lines = readManifest(*m);
    int pairs = 0;
    for (const ManifestLine& line : lines) {
      const bool one = line.type == "PNG";
      if (!one && line.type != "PNG2X") {
        continue;
      }
      SCOPED_TRACE(*m + ": " + line.type + " " + std::to_string(line.id));
      const ManifestLine* twin = find(lines, one ? "PNG2X" : "PNG", line.id);
      ASSERT_NE(twin, nullptr);
      const PngSize size = readPngSize(line.file);
      const PngSize twinSize = readPngSize(twin->file);
      ASSERT_TRUE(size.valid && twinSize.valid);
      // Cross-multiplied so that one comparison serves both directions: a 44 x 44 PNG needs an 88
      // x 88 PNG2X, and a PNG2X of 88 x 88 needs a PNG of 44 x 44.
      const int factor = one ? 2 : 1;
      const int twinFactor = one ? 1 : 2;
      EXPECT_EQ(size.width * factor, twinSize.width * twinFactor);
      EXPECT_EQ(size.height * factor, twinSize.height * twinFactor);
      // Only PNG lines are counted, so each pair counts once; a manifest with no pairs, or an
      // empty one, fails below.
      pairs += one ? 1 : 0;
    }
    EXPECT_GT(pairs, 0) << *m;
  }
}

// Each line of the program's manifest must be found in the running module by id and type, with
// exactly the bytes of the file on disk.
TEST(ArtResourcesTest, TheProgramCarriesItsManifestAsBuilt) {
  const std::vector<ManifestLine> lines = readManifest(kApp);
  ASSERT_FALSE(lines.empty());
  for (const ManifestLine& line : lines) {
    SCOPED_TRACE(line.type + " " + std::to_string(line.id));
    // Widens each byte into a UTF-16 unit, which keeps ASCII type names such as PNG unchanged.
    const std::u16string type(line.type.begin(), line.type.end());
    tav::TavResourceData data;
    ASSERT_EQ(tav::tavFindResource(tavCurrentModule(), line.id, type.c_str(), data), 1);
    std::ifstream in(line.file, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    EXPECT_EQ(std::vector<unsigned char>(data.data, data.data + data.size), bytes);
  }
}

struct Wave {
  bool valid = false;
  int rate = 0;
  int channels = 0;
  std::vector<int16_t> samples;
  // Samples hold every channel interleaved, so 88200 stereo samples at 44100 Hz last 1 second.
  double Seconds() const { return static_cast<double>(samples.size()) / channels / rate; }
  double RmsDb() const {
    double sum = 0;
    for (int16_t s : samples) {
      sum += static_cast<double>(s) * s;
    }
    // Relative to full scale 32768: an RMS of 3276.8 gives 20 * log10(0.1) = -20 dB. An empty
    // sample list would divide by zero, which is why the test checks valid first.
    return 20 * std::log10(std::sqrt(sum / static_cast<double>(samples.size())) / 32768.0);
  }
  int Peak() const {
    int peak = 0;
    for (int16_t s : samples) {
      // Widened to int before abs, so -32768 gives 32768.
      peak = std::max(peak, std::abs(static_cast<int>(s)));
    }
    return peak;
  }
};

// Least significant byte first, built from the last byte down: 44 AC 00 00 gives 44100.
uint32_t littleEndian(const unsigned char* p, int bytes) {
  uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    value = (value << 8) | p[i];
  }
  return value;
}

// A 16-bit PCM RIFF/WAVE file; anything else is not valid.
Wave readWave(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
  Wave wave;
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return wave;
  }
  bool format = false;
  // The loop stops once fewer than 8 bytes remain, too few for another chunk header; a chunk that
  // claims more bytes than remain makes the file invalid.
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const unsigned char* chunk = bytes.data() + at;
    const size_t size = littleEndian(chunk + 4, 4);
    if (at + 8 + size > bytes.size()) {
      return wave;
    }
    if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
      // The fmt body starts at chunk + 8: format tag, which must be 1 for PCM, then channels at
      // +10, rate at +12, and bits per sample at +22, which must be 16. Any fmt chunk of 16 bytes
      // or more sets these values again.
      format = littleEndian(chunk + 8, 2) == 1 && littleEndian(chunk + 22, 2) == 16;
      wave.channels = static_cast<int>(littleEndian(chunk + 10, 2));
      wave.rate = static_cast<int>(littleEndian(chunk + 12, 4));
    } else if (std::memcmp(chunk, "data", 4) == 0 && format) {
      // Two bytes per sample; an odd last byte is dropped.
      for (size_t i = 0; i + 1 < size; i += 2) {
        wave.samples.push_back(static_cast<int16_t>(littleEndian(chunk + 8 + i, 2)));
      }
      wave.valid = wave.channels > 0 && wave.rate > 0 && !wave.samples.empty();
      return wave;
    }
    // Chunks are padded to an even size, so a 5-byte chunk advances 8 + 5 + 1 = 14 bytes.
    at += 8 + size + (size & 1);
  }
  return wave;
}

// Both sounds must be valid, last between 0.2 and 1 second, peak below 32000 and sit between -30
// and -12 dB RMS.
TEST(ArtResourcesTest, TheTwoSoundsAreShortEquallyLoudAndDistinct) {
  const std::string folder = kRoot + "/modules/communication/ui/sounds/";
  const Wave message = readWave(folder + "shortmessage.wav");
  const Wave notification = readWave(folder + "notification.wav");
  for (const Wave* wave : {&message, &notification}) {
    ASSERT_TRUE(wave->valid);
    EXPECT_GT(wave->Seconds(), 0.2);
    EXPECT_LT(wave->Seconds(), 1.0);
    // Headroom: no clipping, whatever the player adds.
    EXPECT_LT(wave->Peak(), 32000);
    // Audible, not a blast.
    EXPECT_GT(wave->RmsDb(), -30.0);
    EXPECT_LT(wave->RmsDb(), -12.0);
  }
  // Equally loud means within half a decibel of each other.
  EXPECT_NEAR(message.RmsDb(), notification.RmsDb(), 0.5);
  // Compares whole sample vectors, so sounds of different length also count as distinct.
  EXPECT_NE(message.samples, notification.samples);
}

}  // namespace
