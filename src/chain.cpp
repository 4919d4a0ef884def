#include "chain.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "block_list.h"

R_xlen_t elementIndex(SEXP list, const char *name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; i < Rf_xlength(list); i++)
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return i;
  Rf_error("chain has no element '%s'", name);
}

SEXP element(SEXP list, const char *name) {
  return VECTOR_ELT(list, elementIndex(list, name));
}

double *realOf(SEXP list, const char *name) { return REAL(element(list, name)); }

SEXP typedElement(SEXP list, const char *name, SEXPTYPE type, R_xlen_t length) {
  SEXP x = element(list, name);
  if (TYPEOF(x) != static_cast<int>(type))
    Rf_error("chain element '%s' must be of type %s", name, Rf_type2char(type));
  if (length >= 0 && Rf_xlength(x) != length)
    Rf_error("chain element '%s' must have length %lld", name,
             static_cast<long long>(length));
  return x;
}

const char *const hyperNames[2] = {"slabProb", "SigmaAlpha"};

bool isHyper(const char *name) {
  return std::strcmp(name, hyperNames[0]) == 0 || std::strcmp(name, hyperNames[1]) == 0;
}

namespace {

// ---- The contract --------------------------------------------------------

// What an element's length must be, in the chain's G units of order K.
enum class Length { Any, One, Two, G, K, GK, KK, Stack, Triangles };

// When an element is part of the chain: always, for the shift variant, for
// a chain that learns its hyperparameters, or for one whose units draw from
// their own streams (its element "streams" is not NULL).
enum class Needed { Always, Shift, Learning, Streams };

struct ChainElement {
  const char *list;  // the chain's element that holds it; "" for the chain
  const char *name;
  SEXPTYPE type;
  Length length;
  Needed needed;
};

// Every element an engine call reads or writes.  The block states (in
// "state" and "next") are the blocks of block_list.h, checked from there,
// each of its shape.
// Besides these, "draws" is a named list of the kept draws (double
// matrices of nKept rows) with "kept" their positions (integer vectors,
// by name), the optional "pool" holds the round's worker pool
// (threads.h) where it is an external pointer, and the optional
// "integrated" is TRUE for a chain that draws alpha with beta integrated
// out (readChain()).
const ChainElement kChainContract[] = {
    {"", "data", VECSXP, Length::Any, Needed::Always},
    {"data", "T", INTSXP, Length::One, Needed::Always},
    {"data", "offsets", INTSXP, Length::K, Needed::Always},
    {"data", "lambda", REALSXP, Length::G, Needed::Always},
    {"data", "Y0", REALSXP, Length::Any, Needed::Always},
    {"data", "Y1", REALSXP, Length::Any, Needed::Always},
    {"", "state", VECSXP, Length::Any, Needed::Always},
    {"", "next", VECSXP, Length::Any, Needed::Always},
    {"", "joint", LGLSXP, Length::One, Needed::Always},
    {"", "inPlace", LGLSXP, Length::One, Needed::Always},
    {"", "df", INTSXP, Length::One, Needed::Always},
    {"", "burnin", INTSXP, Length::One, Needed::Always},
    {"", "thin", INTSXP, Length::One, Needed::Always},
    {"", "priorScale", REALSXP, Length::KK, Needed::Always},
    {"", "slabWeight", REALSXP, Length::G, Needed::Always},
    {"", "counters", INTSXP, Length::Two, Needed::Always},
    {"", "nKept", INTSXP, Length::One, Needed::Always},
    {"", "included", REALSXP, Length::G, Needed::Always},
    {"", "probability", REALSXP, Length::G, Needed::Always},
    {"", "batchLength", INTSXP, Length::One, Needed::Always},
    {"", "sums", VECSXP, Length::Any, Needed::Always},
    {"sums", "n", REALSXP, Length::One, Needed::Always},
    {"sums", "inclusion", REALSXP, Length::G, Needed::Always},
    {"sums", "effectNorm", REALSXP, Length::G, Needed::Always},
    {"sums", "alpha", REALSXP, Length::GK, Needed::Always},
    {"sums", "alpha2", REALSXP, Length::GK, Needed::Always},
    {"sums", "beta", REALSXP, Length::GK, Needed::Always},
    {"sums", "beta2", REALSXP, Length::GK, Needed::Always},
    {"sums", "S", REALSXP, Length::Triangles, Needed::Always},
    {"sums", "alfa0", REALSXP, Length::G, Needed::Shift},
    {"sums", "alfa02", REALSXP, Length::G, Needed::Shift},
    {"sums", "inclusionProb", REALSXP, Length::G, Needed::Always},
    {"sums", "inclusionProbBatch", REALSXP, Length::G, Needed::Always},
    {"sums", "inclusionProbBatch2", REALSXP, Length::G, Needed::Always},
    {"", "hyper", VECSXP, Length::Any, Needed::Always},
    {"hyper", "slabProb", REALSXP, Length::One, Needed::Always},
    {"hyper", "SigmaAlpha", REALSXP, Length::KK, Needed::Always},
    {"", "hyperSums", VECSXP, Length::Any, Needed::Always},
    {"hyperSums", "slabProb", REALSXP, Length::One, Needed::Learning},
    {"hyperSums", "slabProb2", REALSXP, Length::One, Needed::Learning},
    {"hyperSums", "SigmaAlpha", REALSXP, Length::KK, Needed::Learning},
    {"", "hyperprior", VECSXP, Length::Any, Needed::Learning},
    {"hyperprior", "slabProb", REALSXP, Length::Two, Needed::Learning},
    {"hyperprior", "SigmaAlphaDf", REALSXP, Length::One, Needed::Learning},
    {"hyperprior", "SigmaAlphaScale", REALSXP, Length::KK, Needed::Learning},
    {"streams", "key", REALSXP, Length::Two, Needed::Streams},
    {"streams", "chain", INTSXP, Length::One, Needed::Streams},
    {"streams", "offset", INTSXP, Length::One, Needed::Streams},
    {"", "draws", VECSXP, Length::Any, Needed::Always},
    {"", "kept", VECSXP, Length::Any, Needed::Always},
};

// What the contract's lengths and conditions are read from: the elements
// that say which others a chain has, checked first.
struct Shape {
  R_xlen_t G, K;
  bool shift, learning, streams;
};

// The chain's element `name` where it may have none: NULL then.
SEXP optionalElement(SEXP chain, const char *name) {
  SEXP names = Rf_getAttrib(chain, R_NamesSymbol);
  for (R_xlen_t i = 0; i < Rf_xlength(chain); i++)
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0)
      return VECTOR_ELT(chain, i);
  return R_NilValue;
}

Shape shapeOf(SEXP chain) {
  SEXP data = typedElement(chain, "data", VECSXP);
  Shape s;
  s.G = INTEGER(typedElement(data, "G", INTSXP, 1))[0];
  s.K = INTEGER(typedElement(data, "K", INTSXP, 1))[0];
  if (s.G < 0 || s.K < 0) Rf_error("chain element 'data' must hold G >= 0 and K >= 0");
  s.shift = LOGICAL(typedElement(chain, "shift", LGLSXP, 1))[0] == TRUE;
  SEXP learn = element(chain, "learn");
  if (TYPEOF(learn) != LGLSXP || Rf_xlength(learn) != 2)
    Rf_error("chain element 'learn' must be a logical pair");
  s.learning = LOGICAL(learn)[0] == TRUE || LOGICAL(learn)[1] == TRUE;
  SEXP streams = optionalElement(chain, "streams");
  s.streams = streams != R_NilValue;
  if (s.streams && TYPEOF(streams) != VECSXP)
    Rf_error("chain element 'streams' must hold a key of 2 words, a chain and an offset");
  return s;
}

R_xlen_t lengthOf(Length l, const Shape &s) {
  switch (l) {
    case Length::Any: return -1;
    case Length::One: return 1;
    case Length::Two: return 2;
    case Length::G: return s.G;
    case Length::K: return s.K;
    case Length::GK: return s.G * s.K;
    case Length::KK: return s.K * s.K;
    case Length::Stack: return s.G * s.K * s.K;
    case Length::Triangles: return s.G * (s.K * (s.K + 1) / 2);
  }
  return -1;
}

bool needed(Needed n, const Shape &s) {
  switch (n) {
    case Needed::Always: return true;
    case Needed::Shift: return s.shift;
    case Needed::Learning: return s.learning;
    case Needed::Streams: return s.streams;
  }
  return true;
}

// The kept draws: a named list of double matrices, each with its positions
// in "kept", and of a block state, the inclusion indicators or a
// hyperparameter.
void checkKept(SEXP chain) {
  SEXP draws = element(chain, "draws"), kept = element(chain, "kept");
  SEXP state = element(chain, "state");
  SEXP names = Rf_getAttrib(draws, R_NamesSymbol);
  if (Rf_xlength(draws) > 0 && TYPEOF(names) != STRSXP)
    Rf_error("chain element 'draws' must be named");
  for (R_xlen_t b = 0; b < Rf_xlength(draws); b++) {
    const char *name = CHAR(STRING_ELT(names, b));
    if (TYPEOF(VECTOR_ELT(draws, b)) != REALSXP)
      Rf_error("kept draws '%s' must be of type double", name);
    typedElement(kept, name, INTSXP);
    if (isHyper(name)) continue;
    if (std::strcmp(name, "inclusion") != 0) typedElement(state, name, REALSXP);
  }
}

// Every element of the contract, present, of its type and of its length.
void checkChain(SEXP chain) {
  Shape s = shapeOf(chain);
  for (const ChainElement &e : kChainContract) {
    if (!needed(e.needed, s)) continue;
    SEXP list = *e.list ? element(chain, e.list) : chain;
    typedElement(list, e.name, e.type, lengthOf(e.length, s));
  }
  for (const char *set : {"state", "next"}) {
    SEXP states = element(chain, set);
    for (std::size_t b = 0; b < kBlockCount; b++) {
      const BlockInfo &block = kBlocks[b];
      if (!ownsState(static_cast<DrawnBlock>(b)) || (block.shiftOnly && !s.shift))
        continue;
      Length l = block.shape == StateShape::Stack    ? Length::Stack
                 : block.shape == StateShape::Vector ? Length::G
                                                     : Length::GK;
      typedElement(states, block.name, REALSXP, lengthOf(l, s));
    }
  }
  checkKept(chain);
}

// ---- Reading a checked chain ---------------------------------------------

// Which hyperparameters the chain draws (its element "learn", a logical
// pair) and their prior (its element "hyperprior", read only then).
Hyperprior readHyperprior(SEXP chain) {
  Hyperprior p;
  SEXP learn = element(chain, "learn");
  p.slabProb = LOGICAL(learn)[0] == TRUE;
  p.SigmaAlpha = LOGICAL(learn)[1] == TRUE;
  if (!p.slabProb && !p.SigmaAlpha) return p;
  SEXP prior = element(chain, "hyperprior");
  const double *ab = realOf(prior, "slabProb");
  p.a = ab[0];
  p.b = ab[1];
  p.df = realOf(prior, "SigmaAlphaDf")[0];
  p.scale = realOf(prior, "SigmaAlphaScale");
  return p;
}

// The chain's element "streams": NULL for R's generator, or list(key, chain,
// offset) for the counter-based streams (variates.h): the key's two 32-bit
// words as doubles, the chain's number and the global index of its first
// unit.
void readStreams(SEXP chain, Chain &c) {
  c.counterStreams = false;
  SEXP streams = optionalElement(chain, "streams");
  if (streams == R_NilValue) return;
  const double *key = realOf(streams, "key");
  for (int i = 0; i < 2; i++) {
    double w = key[i];
    if (!(w >= 0.0 && w < 4294967296.0) || w != std::floor(w))
      Rf_error("the streams' key must be two whole numbers in [0, 2^32)");
    c.streams.key.key[i] = static_cast<std::uint32_t>(w);
  }
  c.streams.key.chain = static_cast<std::uint32_t>(INTEGER(element(streams, "chain"))[0]);
  c.streams.offset = static_cast<std::size_t>(INTEGER(element(streams, "offset"))[0]);
  c.counterStreams = true;
}

bool flag(SEXP chain, const char *name) { return LOGICAL(element(chain, name))[0] == TRUE; }

// The optional element "integrated": TRUE for a chain that draws alpha
// with beta integrated out (absent: FALSE).
bool integratedFlag(SEXP chain) {
  SEXP x = optionalElement(chain, "integrated");
  if (x == R_NilValue) return false;
  if (TYPEOF(x) != LGLSXP || Rf_xlength(x) != 1)
    Rf_error("chain element 'integrated' must be TRUE or FALSE");
  return LOGICAL(x)[0] == TRUE;
}

int integer(SEXP chain, const char *name) { return INTEGER(element(chain, name))[0]; }

}  // namespace

Chain readChain(SEXP chain) {
  checkChain(chain);
  Chain c;
  c.list = chain;
  SEXP data = element(chain, "data");
  c.d = unitData(INTEGER(element(data, "G")), INTEGER(element(data, "K")),
                 INTEGER(element(data, "T")), INTEGER(element(data, "offsets")),
                 REAL(element(data, "lambda")), REAL(element(data, "Y0")),
                 REAL(element(data, "Y1")));
  c.state = element(chain, "state");
  c.next = element(chain, "next");
  c.shift = flag(chain, "shift");
  c.joint = flag(chain, "joint");
  c.inPlace = flag(chain, "inPlace");
  c.integrated = integratedFlag(chain);
  c.df = integer(chain, "df");
  c.burnin = integer(chain, "burnin");
  c.thin = integer(chain, "thin");
  c.priorScale = realOf(chain, "priorScale");
  c.slabWeight = realOf(chain, "slabWeight");
  c.counters = INTEGER(element(chain, "counters"));
  c.nKept = integer(chain, "nKept");
  c.sums = element(chain, "sums");
  c.draws = element(chain, "draws");
  c.kept = element(chain, "kept");
  c.included = realOf(chain, "included");
  c.hyper = element(chain, "hyper");
  c.hyperSums = element(chain, "hyperSums");
  c.prior = readHyperprior(chain);
  readStreams(chain, c);
  c.probability = realOf(chain, "probability");
  c.batchLength = std::max(1, integer(chain, "batchLength"));
  c.pool = optionalElement(chain, "pool");
  return c;
}
