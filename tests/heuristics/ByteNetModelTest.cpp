#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

#include "parsers/pe/PeParser.h"
#include "parsers/support/PeImageBuilder.h"
#include "heuristics/ByteNetModel.h"
#include "support/ByteNetFixtures.h"
#include "support/HeuristicsFixture.h"
#include "support/ModelClassFixtures.h"

using namespace bytenet;
using testing::HasSubstr;
using testing::Not;

namespace {

// The network evaluated the plain way, straight from its description: every sample stored, the
// embedding and the convolution buffer as flat arrays read at the positions the layout names.
std::vector<double> referenceForward(const NetEntry& e, const std::string& file) {
  const NetLayer* table = nullptr;
  std::vector<const NetLayer*> convs;
  const NetLayer *gate = nullptr, *product = nullptr, *pool = nullptr;
  for (const NetLayer& l : e.layers) {
    if (l.kind == 0 && !table) table = &l;
    if (l.kind == 1) convs.push_back(&l);
    if (l.kind == 2 && !gate) gate = &l;
    if (l.kind == 3 && !product) product = &l;
    if (l.kind == 4 && !pool) pool = &l;
  }
  auto size = [](const NetLayer& l) {
    long n = 1;
    for (double d : l.shape) n *= static_cast<long>(d);
    return n;
  };
  const long stride = static_cast<long>(e.stride);
  const long n = static_cast<long>(std::ceil(static_cast<float>(e.inputSpans[0]) / static_cast<float>(stride)));
  std::vector<int> x(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i)
    x[i] = static_cast<std::size_t>(i * stride) < file.size() ? static_cast<unsigned char>(file[i * stride]) : 0;

  const long L = static_cast<long>(table->shape[0]), D = static_cast<long>(table->shape[1]);
  std::vector<float> E(static_cast<std::size_t>(L * D));
  for (long c = 0; c < D; ++c)
    for (long j = 0; j < L; ++j) E[c * L + j] = static_cast<float>(table->weights[std::min(x[j] + 1, 256) * D + c]);

  const long J = static_cast<long>(convs.size());
  const long es = size(*convs[0]);
  std::vector<float> buffer(static_cast<std::size_t>(J * es), 0.0f);
  for (long j = 0; j < J; ++j) {
    const NetLayer& conv = *convs[j];
    const long start = j * (L * D / J);
    const long F = static_cast<long>(conv.dims[0]), C = static_cast<long>(conv.dims[1]),
               K = static_cast<long>(conv.dims[2]);
    const long s = static_cast<long>(conv.stride), dil = static_cast<long>(conv.dilation);
    const long P = static_cast<long>(conv.shape[1]);
    for (long f = 0; f < F; ++f)
      for (long p = 0; p * s < L; ++p) {
        float sum = 0.0f;
        if (dil >= 1)
          for (long k = 0; k < K; ++k) {
            const float upper = E[start + L + p * s + k * dil] * static_cast<float>(conv.weights[f * C * K + K + k]);
            const float lower = E[start + p * s + k * dil] * static_cast<float>(conv.weights[f * C * K + k]);
            const float pair = upper + lower;
            sum = sum + pair;
          }
        buffer[j * es + f * P + p] = sum;
      }
    if (conv.hasBias == 1)
      for (long r = 0; r < static_cast<long>(conv.shape[0]); ++r)
        for (long p = 0; p < P; ++p) buffer[j * es + r * P + p] += static_cast<float>(conv.bias[r]);
  }
  std::vector<float> G(static_cast<std::size_t>(size(*gate)));
  for (std::size_t i = 0; i < G.size(); ++i) G[i] = 1.0f / (1.0f + std::exp(-buffer[es + i]));
  std::vector<float> H(static_cast<std::size_t>(size(*product)));
  for (std::size_t i = 0; i < H.size(); ++i) H[i] = buffer[i] * G[i];
  const long q = static_cast<long>(pool->poolSize);
  std::vector<double> Y(static_cast<std::size_t>(size(*pool)));
  for (long i = 0; i < static_cast<long>(Y.size()); ++i) {
    float best = H[i * q];
    for (long w = 1; w < q; ++w) best = std::max(best, H[i * q + w]);
    Y[i] = best;
  }
  return Y;
}

std::vector<double> forward(const NetEntry& e, const std::string& file) {
  ByteNet net;
  const std::vector<double> values = netEntry(e);
  EXPECT_TRUE(loadNetValues(net, values.data(), values.size()));
  std::vector<double> out{-1};
  forwardNet(net, reinterpret_cast<const std::uint8_t*>(file.data()), file.size(), out);
  return out;
}

class ByteNetModelTest : public HeuristicsTest {
 protected:
  // The model messages traced since the last call, each from "[HEUR]" to its newline.
  std::string messages() {
    std::istringstream lines(trace());
    std::string out;
    for (std::string line; std::getline(lines, line);)
      if (const std::size_t at = line.find("[HEUR]"); at != std::string::npos) out += line.substr(at) + "\n";
    return out;
  }
};

}  // namespace

// The forward pass equals the plain single-precision evaluation, bit for bit, over convolutions
// of one to three taps, files shorter and longer than the span, and the byte 255 (table row 256).
TEST_F(ByteNetModelTest, ForwardPassEqualsPlainEvaluation) {
  const std::string files[] = {std::string("\x4d\x5a\x90\x00\xff\xfe\x01\x7f\x33\x44", 10), "ab",
                               std::string(8, '\xff'), ""};
  for (int taps0 = 1; taps0 <= 3; ++taps0)
    for (int taps1 = 1; taps1 <= 3; ++taps1)
      for (const std::string& file : files) {
        const NetEntry e = tinyNet(taps0, taps1, static_cast<unsigned>(taps0 * 10 + taps1));
        const std::vector<double> got = forward(e, file);
        EXPECT_EQ(got, referenceForward(e, file))
            << "taps " << taps0 << "/" << taps1 << ", " << file.size() << " bytes";
        EXPECT_EQ(got.size(), 4u);
      }

  // Past the end of the file a sample reads as a zero byte: a short file and the same file
  // padded with zeros give the same outputs.
  const NetEntry e = tinyNet(3, 2, 5);
  EXPECT_EQ(forward(e, "ab"), forward(e, std::string("ab\0\0\0\0\0\0\0\0", 10)));

  // Sampling with a stride: span 1,000,000 at stride 500 is 2000 samples at offsets 0, 500, ...;
  // only those bytes count.
  NetEntry sampled = tinyNet(2, 2, 9);
  sampled.inputSpans = {1000000};
  sampled.stride = 500;
  std::string big(1000000, 'A');
  for (int i = 0; i < 8; ++i) big[static_cast<std::size_t>(i) * 500] = static_cast<char>(i * 30);
  std::string picked;
  for (int i = 0; i < 8; ++i) picked += big[static_cast<std::size_t>(i) * 500];
  NetEntry dense = tinyNet(2, 2, 9);
  EXPECT_EQ(forward(sampled, big), forward(dense, picked));
  EXPECT_EQ(forward(sampled, big), referenceForward(sampled, big));
}

// Every numbered load test, one row each: the entry cut just before the values the test looks
// for, a kind outside 0..4 and one value too many; then the refusals of networks that could not be
// evaluated inside their buffers. The network stays unloaded with exactly that message.
TEST_F(ByteNetModelTest, LoadChecksRefuseWithTheirMessages) {
  std::map<int, std::size_t> marks;
  const NetEntry good = tinyNet(2, 2, 1);
  const std::vector<double> values = netEntry(good, &marks);
  struct Case {
    std::string what;
    std::vector<double> values;
    std::string message;
  };
  std::vector<Case> cases;
  for (int test = 1; test <= 71; ++test) {
    ASSERT_TRUE(marks.count(test)) << test;
    cases.push_back({"cut before test " + std::to_string(test),
                     std::vector<double>(values.begin(), values.begin() + static_cast<long>(marks[test])),
                     "[HEUR] [WARN] buffer is too small [" + std::to_string(test) + "] type 10\n"});
  }
  auto mutated = [&](const std::string& what, auto change, const std::string& message) {
    NetEntry e = tinyNet(2, 2, 1);
    change(e);
    cases.push_back({what, netEntry(e), message});
  };
  const std::string invalid = "[HEUR] [WARN] invalid model values type 10\n";
  auto tooSmall = [](int k) { return "[HEUR] [WARN] buffer is too small [" + std::to_string(k) + "] type 10\n"; };
  mutated(
      "a kind outside 0..4",
      [](NetEntry& e) {
        e.layerCounts = {1, 2, 1, 1, 1};
        e.layers[3].kind = 7;
      },
      tooSmall(72));
  {
    std::vector<double> more = values;
    more.push_back(0);
    cases.push_back({"one value too many", more, tooSmall(73)});
  }
  mutated(
      "four kinds",
      [](NetEntry& e) {
        e.layerCounts = {1, 2, 1, 1};
      },
      tooSmall(6));
  mutated(
      "more tables than counted",
      [](NetEntry& e) {
        e.layerCounts = {1, 2, 1, 1, 1};
        e.layers.insert(e.layers.begin() + 1, e.layers[0]);
      },
      tooSmall(10));
  mutated(
      "layer counts short", [](NetEntry& e) { e.layerCounts = {1, 2, 1, 1, 1, 1}; }, tooSmall(72));
  mutated(
      "no input span", [](NetEntry& e) { e.inputSpans = e.reservedA = e.reservedB = {}; }, invalid);
  mutated(
      "negative layer count", [](NetEntry& e) { e.layerCounts = {1, 2, 1, 1, 1, -1}; }, invalid);
  mutated(
      "NaN stride", [](NetEntry& e) { e.stride = std::nan(""); }, invalid);
  mutated(
      "huge span", [](NetEntry& e) { e.inputSpans = {1e12}; }, invalid);
  mutated(
      "stride 0", [](NetEntry& e) { e.stride = 0; }, invalid);
  mutated(
      "infinite weight", [](NetEntry& e) { e.layers[0].weights[7] = INFINITY; }, invalid);
  mutated(
      "weight beyond float", [](NetEntry& e) { e.layers[1].weights[0] = 1e39; }, invalid);
  mutated(
      "table of 256 rows",
      [](NetEntry& e) {
        e.layers[0].dims = {256, 5};
        e.layers[0].weights.resize(256 * 5);
      },
      invalid);
  mutated(
      "more positions than samples", [](NetEntry& e) { e.inputSpans = {7}; }, invalid);
  // 16777217 / 2 is 8388608 samples in single precision, one short of the true ceiling.
  auto spanOf = [](double length) {
    return [length](NetEntry& e) {
      e.inputSpans = {16777217};
      e.stride = 2;
      e.layers[0].shape[0] = length;
      e.layers[1].shape[1] = length;
      e.layers[2].shape[1] = std::ceil(length / 2);
    };
  };
  mutated("span rounded in single precision", spanOf(8388609), invalid);
  mutated(
      "2-wide table: the second convolution reads past it",
      [](NetEntry& e) {
        e.layers[0].shape[1] = 2;
        e.layers[0].dims = {257, 2};
        e.layers[0].weights.resize(257 * 2);
      },
      invalid);
  mutated(
      "taps past the table", [](NetEntry& e) { e.layers[2].dilation = 8; }, invalid);
  mutated(
      "one channel",
      [](NetEntry& e) {
        e.layers[1].dims[1] = 1;
        e.layers[1].weights.resize(2 * 1 * 2);
      },
      invalid);
  mutated(
      "convolution stride 0", [](NetEntry& e) { e.layers[1].stride = 0; }, invalid);
  mutated(
      "filters disagree with the shape", [](NetEntry& e) { e.layers[1].shape[0] = 3; }, invalid);
  mutated(
      "bias shorter than the filters",
      [](NetEntry& e) {
        e.layers[1].biasCount = 1;
        e.layers[1].bias.resize(1);
      },
      invalid);
  mutated(
      "gate past the buffer", [](NetEntry& e) { e.layers[3].shape = {17}; }, invalid);
  mutated(
      "product past the gate", [](NetEntry& e) { e.layers[4].shape = {17}; }, invalid);
  mutated(
      "pool windows past the product", [](NetEntry& e) { e.layers[5].poolSize = 5; }, invalid);
  mutated(
      "negative pool size", [](NetEntry& e) { e.layers[5].poolSize = -1; }, invalid);
  mutated(
      "no convolution", [](NetEntry& e) { e.layers.erase(e.layers.begin() + 1, e.layers.begin() + 3); }, invalid);

  for (const Case& c : cases) {
    ByteNetModel model;
    trace();
    EXPECT_FALSE(model.loadNet(c.values.data(), c.values.size(), 0, 2)) << c.what;
    EXPECT_EQ(messages(), c.message) << c.what;
    EXPECT_FALSE(model.net(2).loaded) << c.what;
    EXPECT_TRUE(model.net(2).layers.empty()) << c.what;
  }

  // The same shapes one sample shorter fit.
  {
    NetEntry e = tinyNet(2, 2, 1);
    spanOf(8388608)(e);
    const std::vector<double> fits = netEntry(e);
    ByteNet net;
    EXPECT_TRUE(loadNetValues(net, fits.data(), fits.size()));
    EXPECT_EQ(net.plan.length, 8388608);
  }

  // The good entry loads into the network its number names, and only there.
  ByteNetModel model;
  EXPECT_TRUE(model.loadNet(values.data(), values.size(), 1, 0));
  EXPECT_TRUE(model.net(4).loaded);
  EXPECT_FALSE(model.net(1).loaded || model.net(2).loaded || model.net(3).loaded);
  EXPECT_FALSE(model.loadNet(values.data(), values.size(), 0, 4));
  EXPECT_EQ(messages(), "[HEUR] [WARN] invalid model number type 10\n");
}

namespace {

constexpr int kAbsent = -1;
constexpr int kBroken = -2;

// A byte network model with the image it classifies: a PE32 or PE32+ image built for the tests.
class Subject {
 public:
  explicit Subject(bool pe32Plus = false) : image(buildPeImage(typicalImage(pe32Plus))) {
    EXPECT_EQ(parser.Attach(image.data(), image.size()), 0);
  }
  // Network "t<number>" (4: "s").
  void loadNet(int number, const NetEntry& e) {
    const std::vector<double> values = netEntry(e);
    ASSERT_TRUE(model.loadNet(values.data(), values.size(), number == 4, number == 4 ? 1 : number));
  }
  // The PE part's tree "t<number>" (4: "s") at a fixed level, or one that proves broken.
  void loadTree(int number, int level) {
    if (level == kAbsent) return;
    const auto values = modelclass::treeValues(
        modelclass::Kind::Pe, level == kBroken ? modelclass::brokenStage() : modelclass::levelStage(level), number);
    ASSERT_TRUE(model.loadTreeModel(values.data(), values.size(), number == 4, number == 4 ? 1 : number));
  }
  void loadNamer(const std::string& winner) {
    const auto values = modelclass::classValues(modelclass::Kind::Pe, winner);
    ASSERT_TRUE(model.loadClassModel(values.data(), values.size()));
  }
  ModelVerdict classify(int preferred, std::vector<std::int64_t>* exportRow = nullptr, bool exportSwitch = false,
                        bool exportOnly = false, ByteNetModel::Versions* versions = nullptr) {
    return model.classify(preferred, image.data(), image.size(), parser, exportRow, exportSwitch, exportOnly, versions);
  }
  std::string file() const { return std::string(image.begin(), image.end()); }

  ByteNetModel model;
  std::vector<std::uint8_t> image;
  PeParser parser;
};

}  // namespace

// Which tree and network decide, the fall-backs, the ".De" names and the second opinion. A tree
// sub-model counts only together with its network.
TEST_F(ByteNetModelTest, ChoiceFallBackNamingAndSecondOpinion) {
  struct Case {
    const char* what;
    int t1, t2, t3, s;
    const char* nets;  // which networks are loaded: "123s"
    const char* namer;
    int preferred;
    int level;
    const char* name;
    int sLevel;
    const char* detail;
    const char* message;
    int layer;
  } cases[] = {
      {"t1: the generic name ends in .De", 4, kAbsent, kAbsent, kAbsent, "1", "", 1, 4, "HEUR:Malware.Win32.De", 0, "",
       nullptr, 1},
      {"a tree without its network is not asked", 4, kAbsent, kAbsent, 4, "", "", 1, 0, "", 0, "", nullptr, 0},
      {"preferred 3, network t3 without its tree: t2", 2, 3, kAbsent, kAbsent, "123", "", 3, 3, "HEUR:Malware.Win32.De",
       0, "", nullptr, 2},
      {"preferred 3, tree t3 without its network: t2", 2, 3, 4, kAbsent, "12", "", 3, 3, "HEUR:Malware.Win32.De", 0, "",
       nullptr, 2},
      {"preferred 2 without network t2: t1", 2, 3, kAbsent, kAbsent, "1", "", 2, 2, "HEUR:Malware.Win32.De", 0, "",
       nullptr, 1},
      {"t3 broken: t2 decides", 2, 3, kBroken, kAbsent, "123", "Trojan.Win32.Agent", 3, 3, "Trojan.Win32.De", 0, "",
       "[HEUR] [WARN] model t3 is wrong and it should be deleted type 10\n", 2},
      {"t1 broken: no verdict", kBroken, kAbsent, kAbsent, kAbsent, "1", "", 1, 0, "", 0, "",
       "[HEUR] [WARN] model t1 is wrong and it should be deleted type 10\n"
       "[HEUR] [WARN] we have'nt any valid model type 10\n",
       0},
      {"second opinion named by the namer", kAbsent, kAbsent, kAbsent, 4, "s", "Trojan.Win32.Agent", 1, 0, "", 4,
       "ST-Heur:Trojan.Win32.De", nullptr, 0},
      {"a namer's name without a dot stays", 4, kAbsent, kAbsent, 4, "1s", "Agent", 1, 4, "Agent", 4, "ST-Heur:Agent",
       nullptr, 1},
      {"both detect with the generic name", 4, kAbsent, kAbsent, 4, "1s", "", 1, 4, "HEUR:Malware.Win32.De", 4,
       "ST-Heur:HEUR:Malware.Win32.De", nullptr, 1},
      {"s broken", 3, kAbsent, kAbsent, kBroken, "1s", "", 1, 3, "HEUR:Malware.Win32.De", 0, "",
       "[HEUR] [WARN] model s is wrong and it should be deleted type 10\n", 1},
  };
  for (const Case& c : cases) {
    Subject subject;
    subject.model.setPath(subModelPath("net"));
    const std::string nets = c.nets;
    for (int number = 1; number <= 4; ++number)
      if (nets.find(number == 4 ? 's' : static_cast<char>('0' + number)) != std::string::npos)
        subject.loadNet(number, tinyNet(2, 3, static_cast<unsigned>(number)));
    subject.loadTree(1, c.t1);
    subject.loadTree(2, c.t2);
    subject.loadTree(3, c.t3);
    subject.loadTree(4, c.s);
    if (*c.namer) subject.loadNamer(c.namer);
    trace();
    ByteNetModel::Versions versions;
    const ModelVerdict verdict = subject.classify(c.preferred, nullptr, false, false, &versions);
    EXPECT_EQ(verdict.level, c.level) << c.what;
    EXPECT_EQ(verdict.name, c.name) << c.what;
    EXPECT_EQ(verdict.value, static_cast<std::uint32_t>(c.sLevel)) << c.what;
    EXPECT_EQ(verdict.detail, c.detail) << c.what;
    EXPECT_EQ(versions.tree, c.layer) << c.what;
    const std::string text = messages();
    if (c.message == nullptr) {
      EXPECT_THAT(text, Not(HasSubstr("[WARN]"))) << c.what;
      continue;
    }
    EXPECT_THAT(text, HasSubstr(c.message)) << c.what;
    // The broken tree's network went out of service with it; the next classify asks neither.
    const int broken = c.t3 == kBroken ? 3 : c.t1 == kBroken ? 1 : 4;
    EXPECT_FALSE(subject.model.net(broken).loaded) << c.what;
    EXPECT_EQ(subject.classify(c.preferred).level, c.level) << c.what;
    EXPECT_THAT(trace(), Not(HasSubstr("is wrong"))) << c.what;
  }

  // PE32+ images get the 64-bit generic name.
  Subject wide(true);
  wide.loadNet(1, tinyNet(1, 1, 1));
  wide.loadNet(4, tinyNet(1, 1, 2));
  wide.loadTree(1, 4);
  wide.loadTree(4, 4);
  const ModelVerdict verdict = wide.classify(1);
  EXPECT_EQ(verdict.name, "HEUR:Malware.Win64.De");
  EXPECT_EQ(verdict.detail, "ST-Heur:HEUR:Malware.Win64.De");
}

// A PE-layout tree with one feature scores the first pooled output: just above and just below it.
TEST_F(ByteNetModelTest, TreeScoresThePooledOutput) {
  Subject subject;
  const NetEntry e = tinyNet(3, 2, 17);
  subject.loadNet(1, e);
  const double first = referenceForward(e, subject.file())[0];
  for (const double offset : {-0.01, 0.01}) {
    modelbuild::TreeEntry tree;
    tree.fc = 1;
    tree.level = {modelbuild::Stage{
        0, 0.3, 0.45, 0.55, 0.9, {modelbuild::Tree{{modelbuild::stump(0, first + offset, 10, -10)}}}}};
    tree.mean = {0};
    tree.std = {1};
    const auto values = modelbuild::treeEntry(modelbuild::Layout::Pe, tree);
    ASSERT_TRUE(subject.model.loadTreeModel(values.data(), values.size(), 0, 1));
    EXPECT_EQ(subject.classify(1).level, offset < 0 ? 4 : 0) << offset;
  }
}

// The export row is the outputs bit for bit, with the PE feature row after them when the network
// asks for it; export-only stops there, and a network without scoreOutputs gives no level.
TEST_F(ByteNetModelTest, ExportRowAndUnscoredOutputs) {
  Subject subject;
  NetEntry e = tinyNet(2, 2, 3);
  e.withPeFeatures = 1;
  subject.loadNet(1, e);
  subject.loadTree(1, 4);
  std::vector<std::int64_t> row;
  EXPECT_EQ(subject.classify(1, &row, true, true).level, 0);
  const std::vector<double> outputs = referenceForward(e, subject.file());
  const std::vector<std::int64_t> features = subject.model.pePart().featureRow(subject.parser);
  ASSERT_EQ(row.size(), outputs.size() + features.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(row[i], std::bit_cast<std::int64_t>(outputs[i])) << i;
  for (std::size_t i = 0; i < features.size(); ++i)
    EXPECT_EQ(std::bit_cast<double>(row[outputs.size() + i]), static_cast<double>(features[i])) << i;
  EXPECT_EQ(subject.classify(1, &row, true, false).level, 4);

  e.scoreOutputs = 0;
  subject.loadNet(1, e);
  row.clear();
  const ModelVerdict verdict = subject.classify(1, &row, true, false);
  EXPECT_EQ(verdict.level, 0);
  EXPECT_EQ(verdict.name, "");
  EXPECT_EQ(row.size(), outputs.size() + features.size());
}

namespace {

// The plain cache bytes of a network, field by field, with the number each field's read has.
struct ExpectedCache {
  PlainCache cache = PlainCache::loadedHead();
  std::vector<int> numbers{1};

  void i32(int number, double v) {
    cache.i32(static_cast<std::int32_t>(v));
    numbers.push_back(number);
  }
  void ints(int number, const std::vector<double>& v) {
    std::vector<std::int32_t> out(v.begin(), v.end());
    cache.ints(out);
    numbers.push_back(number);
  }
  void floats(int number, const std::vector<double>& v) {
    cache.floats(v);
    numbers.push_back(number);
  }
  void list(int number, const std::vector<double>& v) {
    i32(number, static_cast<double>(v.size()));
    ints(number + 1, v);
  }
};

// The layout a network's cache must have: the entry's fields, layers grouped by kind.
ExpectedCache expectedCache(const NetEntry& e) {
  ExpectedCache out;
  out.i32(2, static_cast<double>(e.inputSpans.size()));
  out.ints(3, e.reservedA);
  out.ints(4, e.reservedB);
  out.ints(5, e.inputSpans);
  out.i32(6, e.stride);
  std::vector<double> counts(5, 0.0);
  for (const NetLayer& l : e.layers) counts[static_cast<std::size_t>(l.kind)] += 1;
  out.list(7, counts);
  out.i32(9, e.scoreOutputs);
  out.i32(10, e.withPeFeatures);
  const int first[5] = {12, 25, 43, 51, 59};
  for (int kind = 0; kind < 5; ++kind)
    for (const NetLayer& l : e.layers) {
      if (l.kind != kind) continue;
      const int n = first[kind];
      out.i32(11, l.kind);
      out.i32(n, l.id);
      out.list(n + 1, l.shape);
      out.list(n + 3, l.auxList);
      out.i32(n + 5, l.auxValue);
      out.i32(n + 6, static_cast<double>(l.auxPairs.size() / 2));
      out.ints(n + 7, l.auxPairs);
      if (kind == 0) {
        out.i32(20, l.auxA);
        out.i32(21, l.auxB);
        out.list(22, l.dims);
        out.floats(24, l.weights);
      } else if (kind == 1) {
        int number = 33;
        for (const double v : {l.auxA, l.biasCount, l.auxB, l.stride, l.dilation, l.hasBias}) out.i32(number++, v);
        out.list(39, l.dims);
        out.floats(41, l.weights);
        if (l.hasBias == 1) out.floats(42, l.bias);
      } else if (kind == 4) {
        out.i32(67, l.auxA);
        out.i32(68, l.poolSize);
      }
    }
  return out;
}

}  // namespace

// A network's cache holds the entry's fields with the layers grouped by kind, whatever order the
// entry gave them in; every cut gives the number of the read that fails, and the head's faults
// their own messages.
TEST_F(ByteNetModelTest, NetCacheLayoutAndTruncations) {
  NetEntry e = tinyNet(3, 2, 21);
  // The entry in another order of kinds: pool, convolution, gate, table, convolution, product.
  NetEntry shuffled = e;
  shuffled.layers = {e.layers[5], e.layers[1], e.layers[3], e.layers[0], e.layers[2], e.layers[4]};
  ByteNetModel model;
  model.setPath(subModelPath("order"));
  const std::vector<double> values = netEntry(shuffled);
  ASSERT_TRUE(model.loadNet(values.data(), values.size(), 0, 1));
  model.save();
  const std::string file = model.net(1).path + "ai.dat";
  EXPECT_EQ(model.net(1).path, subModelPath("order") + "_vpt1");
  const ExpectedCache expected = expectedCache(e);
  ASSERT_EQ(plainFile(file), expected.cache.bytes);
  // A network that is not loaded leaves the short form.
  EXPECT_EQ(plainFile(model.net(4).path + "ai.dat"), absentForm());

  // Read back, it evaluates like the entry in its first order.
  ByteNet net;
  net.path = model.net(1).path;
  ASSERT_TRUE(loadNetCache(net));
  std::vector<double> out;
  forwardNet(net, reinterpret_cast<const std::uint8_t*>("MZ\x90"), 3, out);
  EXPECT_EQ(out, referenceForward(e, "MZ\x90"));

  std::set<int> seen;
  trace();
  std::size_t start = 4;
  for (std::size_t i = 0; i < expected.numbers.size(); ++i) {
    const int number = expected.numbers[i];
    seen.insert(number);
    std::vector<std::uint8_t> cut(expected.cache.bytes.begin(),
                                  expected.cache.bytes.begin() + static_cast<long>(start));
    start = expected.cache.fieldEnds[i];
    writePlainFile(file, cut);
    EXPECT_FALSE(loadNetCache(net)) << number;
    EXPECT_FALSE(net.loaded) << number;
    EXPECT_EQ(messages(), "[HEUR] [WARN] invalid size [" + std::to_string(number) + "] type 10\n") << number;
  }
  std::set<int> all;
  for (int n = 1; n <= 68; ++n) all.insert(n);
  EXPECT_EQ(seen, all);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;  // empty: no file
    bool loads;
    const char* message;
  } cases[] = {
      {"no file", {}, false, "[HEUR] [WARN] could'nt open cache [1] type 10\n"},
      {"version 2", {2, 0, 0, 0, 1, 0, 0, 0}, false, "[HEUR] [WARN] invalid cache version [1] type 10\n"},
      {"not loaded", absentForm(), true, ""},
  };
  for (const Case& c : cases) {
    std::remove(file.c_str());
    if (!c.bytes.empty()) writePlainFile(file, c.bytes);
    EXPECT_EQ(loadNetCache(net), c.loads) << c.what;
    EXPECT_FALSE(net.loaded) << c.what;
    EXPECT_EQ(messages(), c.message) << c.what;
  }

  // An unknown layer tag takes one layer's place; the network is then refused.
  std::vector<std::uint8_t> bytes = expected.cache.bytes;
  const std::size_t tag = expected.cache.fieldEnds[9];  // after withPeFeatures: the first tag
  bytes[tag] = 9;
  writePlainFile(file, bytes);
  EXPECT_FALSE(loadNetCache(net));
  EXPECT_THAT(trace(), HasSubstr("[HEUR] [WARN] "));
  EXPECT_FALSE(net.loaded);
}

// A model read back from its caches classifies like the one that wrote them; load answers t1's
// network and reads the PE part only after it.
TEST_F(ByteNetModelTest, ModelReloadedFromItsCachesScoresAlike) {
  Subject built;
  built.model.setPath(subModelPath("unit_vc"));
  NetEntry withPe = tinyNet(1, 3, 4);
  withPe.withPeFeatures = 1;
  built.loadNet(1, tinyNet(2, 2, 1));
  built.loadNet(2, withPe);
  built.loadNet(3, tinyNet(3, 1, 3));
  built.loadNet(4, tinyNet(2, 3, 5));
  built.loadTree(1, 2);
  built.loadTree(2, 3);
  built.loadTree(3, 4);
  built.loadTree(4, 4);
  built.loadNamer("Trojan.Win32.Agent");
  built.model.save();
  EXPECT_FALSE(built.model.exists());
  EXPECT_EQ(built.model.pePart().t1.path, subModelPath("unit_vc") + "_vcpt1");
  EXPECT_EQ(built.model.pePart().c.path, subModelPath("unit_vc") + "_vcpc");

  Subject reloaded;
  reloaded.model.setPath(subModelPath("unit_vc"));
  ASSERT_TRUE(reloaded.model.load());
  for (const int preferred : {1, 2, 3}) {
    std::vector<std::int64_t> a, b;
    const ModelVerdict va = built.classify(preferred, &a, true), vb = reloaded.classify(preferred, &b, true);
    EXPECT_EQ(std::tie(va.level, va.name, va.value, va.detail), std::tie(vb.level, vb.name, vb.value, vb.detail))
        << preferred;
    EXPECT_EQ(a, b) << preferred;
    EXPECT_GE(va.level, 2) << preferred;
  }

  std::remove((reloaded.model.net(1).path + "ai.dat").c_str());
  Subject without;
  without.model.setPath(subModelPath("unit_vc"));
  EXPECT_FALSE(without.model.load());
  EXPECT_TRUE(without.model.net(2).loaded);
  EXPECT_FALSE(without.model.pePart().t1.loaded);
}
