#include "rls.hpp"

#include <cmath>

namespace {

constexpr int kN = 6;

// Estimator state, with its values at library load.
double theta[kN] = {0.04, 0.06, 0.004, -1.3, 0.4, -0.01};
double phi[kN] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
double P[kN * kN] = {};
int firstStep = 1;
int startupCountdown = 3;
int estimationEnabled = 1;
double lambda = 0.95;
double lambda0 = 0.95;
double lastOut[kN] = {0.04, 0.06, 0.004, -1.3, 0.4, -0.01};

// Fixed-size operations. Sums start from 0.0 and add in increasing index
// order, so results do not depend on how the compiler would like to group them.
void identity(double* A) {
  for (int i = 0; i < kN; ++i)
    for (int j = 0; j < kN; ++j) A[kN * i + j] = i == j ? 1.0 : 0.0;
}

void scaleMatrix(double x, double* A) {
  for (int i = 0; i < kN * kN; ++i) A[i] = A[i] * x;
}

double dot(const double* a, const double* b) {
  double sum = 0.0;
  for (int i = 0; i < kN; ++i) sum = sum + a[i] * b[i];
  return sum;
}

void vectorSum(const double* a, const double* b, double* c) {
  for (int i = 0; i < kN; ++i) c[i] = a[i] + b[i];
}

void scaleVector(const double* a, double x, double* c) {
  for (int i = 0; i < kN; ++i) c[i] = a[i] * x;
}

void outerProduct(const double* a, const double* b, double* C) {
  for (int i = 0; i < kN; ++i)
    for (int j = 0; j < kN; ++j) C[kN * i + j] = a[i] * b[j];
}

// C must be neither A nor B. Each C(i, j) is 0.0 plus its terms in
// increasing k; with j innermost the six sums of a row run side by side.
void matrixProduct(const double* A, const double* B, double* C) {
  for (int i = 0; i < kN; ++i) {
    double row[kN] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (int k = 0; k < kN; ++k) {
      const double a = A[kN * i + k];
      for (int j = 0; j < kN; ++j) row[j] = row[j] + a * B[kN * k + j];
    }
    for (int j = 0; j < kN; ++j) C[kN * i + j] = row[j];
  }
}

void matrixTimesVector(const double* A, const double* b, double* c) {
  for (int i = 0; i < kN; ++i) c[i] = dot(&A[kN * i], b);
}

void matrixDifference(const double* A, const double* B, double* C) {
  for (int i = 0; i < kN * kN; ++i) C[i] = A[i] - B[i];
}

void update(double y) {
  const double yHat = dot(phi, theta);
  const double epsilon = y - yHat;
  // The factor moves toward 1 before it is used, and enters only the gain.
  lambda = lambda0 * lambda + (1 - lambda0);
  double v[kN];
  matrixTimesVector(P, phi, v);
  const double s = dot(phi, v);
  const double g = 1 / (lambda + s);
  double w[kN];
  scaleVector(phi, g, w);
  double M1[kN * kN];
  double M2[kN * kN];
  outerProduct(w, phi, M1);
  matrixProduct(P, M1, M2);
  matrixProduct(M2, P, M1);
  matrixDifference(P, M1, P);
  // v still holds P*phi from before the covariance update.
  double deltaTheta[kN];
  scaleVector(v, epsilon * g, deltaTheta);
  vectorSum(theta, deltaTheta, theta);
}

}  // namespace

bool rlsGuardsB1(double b0, double b1) { return b1 < 0 || b1 == b0; }

bool rlsHoldsB(double b0, double b1) { return std::fabs(b1) < 0.001 || std::fabs(b0 - b1) < 0.001; }

void rlsStep(double u, double y, double out[6]) {
  if (firstStep == 1) {
    identity(P);
    scaleMatrix(1000.0, P);
    firstStep = 0;
  }

  if (startupCountdown == 0) {
    // The changes between the two previous steps; a NaN change is neither
    // exciting nor quiet, so it leaves the flag and the factor alone.
    const double du = phi[0] - phi[1];
    const double dy = phi[3] - phi[4];
    if (std::fabs(du) > 0.2 || std::fabs(dy) > 0.2) {
      estimationEnabled = 1;
    } else if (std::fabs(du) <= 0.2 && std::fabs(dy) <= 0.2) {
      estimationEnabled = 0;
      lambda = 0.97;
    }
  }

  phi[2] = phi[1];
  phi[1] = phi[0];
  phi[0] = u;

  if (startupCountdown != 0) {
    startupCountdown = startupCountdown - 1;
  } else if (estimationEnabled == 1) {
    update(y);
  }

  // b1 guard: rewrites the estimate, so the next update starts from it.
  if (rlsGuardsB1(theta[0], theta[1])) theta[1] = lastOut[1];

  phi[5] = phi[4];
  phi[4] = phi[3];
  phi[3] = -y;

  out[3] = theta[3];
  out[4] = theta[4];
  out[5] = theta[5];
  // b-coefficient hold: acts on the output only.
  if (rlsHoldsB(theta[0], theta[1])) {
    out[0] = lastOut[0];
    out[1] = lastOut[1];
    out[2] = lastOut[2];
  } else {
    out[0] = theta[0];
    out[1] = theta[1];
    out[2] = theta[2];
  }

  for (int i = 0; i < kN; ++i) lastOut[i] = out[i];
}
