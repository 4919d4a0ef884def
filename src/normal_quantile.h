// The coefficients of Wichura's algorithm AS 241 (PPND16, Applied Statistics
// 37, 1988), as published: the standard normal quantile as one rational
// function of r = 0.180625 - q^2 for |q| = |p - 1/2| <= 0.425, and two in r =
// sqrt(-log(min(p, 1 - p))), for r <= 5 and beyond.  Each numerator has
// degree 7, each denominator degree 7 with constant term 1 (not stored);
// both are evaluated by Horner's rule from the highest coefficient
// (standardNormalAt in variates.cpp, and four at a time in
// wide_kernels.cpp).
#ifndef OSTRABIN_NORMAL_QUANTILE_H
#define OSTRABIN_NORMAL_QUANTILE_H

inline constexpr double kCentralNum[8] = {
    3.387132872796366608,   133.14166789178437745, 1971.5909503065514427,
    13731.693765509461125,  45921.953931549871457, 67265.770927008700853,
    33430.575583588128105,  2509.0809287301226727};
inline constexpr double kCentralDen[7] = {
    42.313330701600911252, 687.1870074920579083,  5394.1960214247511077,
    21213.794301586595867, 39307.89580009271061,  28729.085735721942674,
    5226.495278852854561};
inline constexpr double kNearNum[8] = {
    1.42343711074968357734, 4.6303378461565452959,  5.7694972214606914055,
    3.64784832476320460504, 1.27045825245236838258, .24178072517745061177,
    .0227238449892691845833, 7.7454501427834140764e-4};
inline constexpr double kNearDen[7] = {
    2.05319162663775882187,  1.6763848301838038494,  .68976733498510000455,
    .14810397642748007459,   .0151986665636164571966, 5.475938084995344946e-4,
    1.05075007164441684324e-9};
inline constexpr double kFarNum[8] = {
    6.6579046435011037772,   5.4637849111641143699,  1.7848265399172913358,
    .29656057182850489123,   .026532189526576123093, .0012426609473880784386,
    2.71155556874348757815e-5, 2.01033439929228813265e-7};
inline constexpr double kFarDen[7] = {
    .59983220655588793769,   .13692988092273580531,  .0148753612908506148525,
    7.868691311456132591e-4, 1.8463183175100546818e-5, 1.4215117583164458887e-7,
    2.04426310338993978564e-15};

// The central branch's bounds: |q| <= kCentralHalfWidth, r = kCentralR - q^2.
inline constexpr double kCentralHalfWidth = .425;
inline constexpr double kCentralR = .180625;

#endif
