// The jointly scored shift variant's SigmaAlpha step: SigmaAlpha drawn
// together with the slab units' effects and shifts along 1, the direction in
// which the data cannot tell the two apart.
//
// Model (the shift variant, jointly scored): the T1 replicates of unit g in Y1
// are N(beta_g + alfa0_g 1 + alpha_g, S_g / lambda_g), alfa0_g with a flat
// prior, alpha_g = 0 with probability 1 - p_g and N(0, SigmaAlpha) otherwise,
// and SigmaAlpha ~ IW(nu, Psi) where it is learned.  Only alfa0_g 1 + alpha_g
// enters the data, so drawn one given the other the two move by small steps
// along 1, and SigmaAlpha given the effects, whose component along 1 its
// prior alone fixes, moves by small steps too.  Two steps draw them jointly:
//
//   the unit step (block_shift_slab.h): (slab or spike, alfa0_g, alpha_g) |
//   beta_g, S_g, SigmaAlpha, p_g, with alfa0_g integrated out of the slab
//   probability and then drawn given the choice, alpha_g last;
//
//   the covariance step (drawShiftSlabCovariance): in the orthonormal basis
//   whose first vector is 1 / sqrt(K) (the Helmert basis), u_g = H alpha_g
//   splits into u1_g along 1 and u2_g across it, and the data see the slab
//   units only through u2_g and c_g = sqrt(K) alfa0_g + u1_g.  Given those,
//   SigmaAlpha and the u1_g are drawn together: Sigma~ = H SigmaAlpha H'
//   partitioned after its first row, Sigma~22 | u2 ~ IW(nu - 1 + n1, Psi~22
//   + sum u2_g u2_g'), and from the prior alone, independently of Sigma~22,
//   sigma = Sigma~11.2 ~ IW(nu, Psi~11.2) and b = Sigma~22^-1 Sigma~21 ~
//   N(Psi~22^-1 Psi~21, sigma Psi~22^-1); then u1_g ~ N(b' u2_g, sigma),
//   alpha_g = H' u_g and alfa0_g = (c_g - u1_g) / sqrt(K).
//
// Both leave the posterior of the chain's other blocks as it is.
#ifndef OSTRABIN_SHIFT_SLAB_COVARIANCE_H
#define OSTRABIN_SHIFT_SLAB_COVARIANCE_H

#include <cstddef>
#include <vector>

#include "frame.h"

/** Scratch of the covariance step of order K. */
class ShiftSlabCovarianceWork {
 public:
  ShiftSlabCovarianceWork(std::size_t G, std::size_t K);
  /**
   * Draws SigmaAlpha (into out, K x K column-major) together with the
   * components along 1 of the slab units' effects and their shifts,
   * changing alpha (G x K column-major) and alfa0 (G) in place; the slab
   * units are those with a nonzero effect.  From R's generator, whose state
   * the caller has loaded; calls nothing else of R.
   */
  void draw(double *alpha, double *alfa0, double df, const double *scale,
            double *out);

 private:
  std::size_t G_, K_;
  std::vector<double> H_, psi_, work_, A_, Z_, N_, M_, S22_, Pinv_, r_, b_,
      z_, diag_, tilde_, t_, u_, c_, scaleWork_;
  std::vector<int> units_, pivots_, unitRows_;
};

extern "C" {
/** The covariance step from R: list(SigmaAlpha, alpha, alfa0), in its own
 *  GetRNGstate/PutRNGstate bracket. */
SEXP ostrabinShiftSlabCovariance(SEXP alpha, SEXP alfa0, SEXP df, SEXP scale);
}

#endif
