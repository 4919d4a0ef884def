// The counter-based streams: Philox4x32-10 against the published known
// answers, the streams' layout of counters, and their chi-squares.
#include <cmath>
#include <cstdint>
#include <vector>

#include "r_session.h"
#include "variates.h"

using rtest::SameDoubles;

namespace {

struct KnownAnswer {
  std::uint32_t counter[4], key[2], out[4];
};

// Random123's kat_vectors for philox4x32, ten rounds.
const KnownAnswer kKnownAnswers[] = {
    {{0, 0, 0, 0}, {0, 0}, {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}},
    {{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
     {0xffffffff, 0xffffffff},
     {0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}},
    {{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344},
     {0xa4093822, 0x299f31d0},
     {0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}}};

TEST(StreamsTest, PhiloxGivesThePublishedKnownAnswers) {
  for (const KnownAnswer &k : kKnownAnswers) {
    std::uint32_t out[4];
    philox4x32(k.counter, k.key, out);
    for (int i = 0; i < 4; i++) EXPECT_EQ(out[i], k.out[i]);
  }
}

// A unit's words are the blocks at counters (0, unit, sweep, 16 chain +
// block), (1, ...), ... in order.
// Four blocks are formed at a time, in the lanes where the wide kernels
// run: both ways give the blocks one by one.
TEST(StreamsTest, AUnitsStreamRunsThroughItsCounters) {
  StreamKey key{{0xa4093822, 0x299f31d0}, 5};
  for (bool wide : {true, false}) {
    bool was = setWideKernels(wide);
    UnitStream s(key, 77, 3, 123456);
    for (std::uint32_t position = 0; position < 9; position++) {
      std::uint32_t counter[4] = {position, 123456, 77, 5 * 16 + 3}, out[4];
      philox4x32(counter, key.key, out);
      for (int i = 0; i < 4; i++) EXPECT_EQ(s.word(), out[i]) << "wide " << wide;
    }
    setWideKernels(was);
  }
}

// The first word of the counter wraps as a 32-bit word within a call.
TEST(StreamsTest, FourBlocksWrapTheirFirstCounterWord) {
  const std::uint32_t key[2] = {0x12345678, 0x9abcdef0};
  for (bool wide : {true, false}) {
    bool was = setWideKernels(wide);
    const std::uint32_t counter[4] = {0xFFFFFFFEu, 7, 8, 9};
    std::uint32_t four[16];
    philoxFour(counter, key, four);
    for (std::uint32_t b = 0; b < 4; b++) {
      std::uint32_t at[4] = {counter[0] + b, 7, 8, 9}, out[4];
      philox4x32(at, key, out);
      for (int i = 0; i < 4; i++) EXPECT_EQ(four[4 * b + i], out[i]) << "wide " << wide;
    }
    setWideKernels(was);
  }
}

// The chi-squares of a Bartlett diagonal drawn four at a time against the
// same draws one after the other: the same bits, and the stream left at the
// same place.  Small degrees of freedom reject often (shape 1 at df = 2)
// and reach df - i = 1 and below; many units' streams take every mixture of
// settled and unsettled first proposals.
TEST(StreamsTest, ChiSquareRootsDrawAsTheChiSquaresOneByOne) {
  StreamKey key{{0x1234567, 0x89abcdef}, 2};
  for (int K : {1, 2, 3, 4, 5, 8, 9})
    for (int df : {K - 2, K - 1, K, K + 1, K + 3, K + 30})
      for (std::uint32_t unit = 0; unit < 2000; unit++) {
        UnitStream together(key, 9, 1, unit), alone = together;
        std::vector<double> B(K * K, -1.0), expected(K * K, -1.0);
        chiSquareRoots(together, df, K, B.data());
        for (int i = 0; i < K; i++) expected[i * K + i] = std::sqrt(alone.chiSquare(df - i));
        ASSERT_TRUE(SameDoubles(B, expected)) << "K " << K << ", df " << df << ", unit " << unit;
        ASSERT_EQ(together.word(), alone.word()) << "K " << K << ", df " << df;
      }
}

TEST(StreamsTest, UniformsAreStrictlyInsideTheUnitInterval) {
  StreamKey key{{1, 2}, 1};
  UnitStream s(key, 1, 0, 0);
  for (int i = 0; i < 100000; i++) {
    double u = s.uniform();
    ASSERT_GT(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

}  // namespace
