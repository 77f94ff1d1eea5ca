#!/usr/bin/env python3
"""Reference digits for the password tests, computed without the x87 unit.

For each (seed, scale) it prints |sin(seed) * scale| from a 60-digit sine
(Taylor series in decimal arithmetic, argument reduced with a 60-digit pi),
the integer it rounds to, and how far the exact product lies from a rounding
boundary (.5). The x87 path differs from the exact product by FSIN's argument
reduction (a 66-bit pi: at most seed/pi * 2^-64 in the sine), its 64-bit
result and the 64-bit product rounding; for seeds below 1000 and scales up to
1e15 that is below 2e-2, so a margin above 0.05 means the x87 digits must equal
the reference ones. The "double" column is what 53-bit arithmetic gives.

Usage: sine_reference.py SCALE SEED...
"""
import math
import struct
import sys
from decimal import Decimal, getcontext

getcontext().prec = 60
PI = Decimal("3.14159265358979323846264338327950288419716939937510582097494459")


def dsin(x: Decimal) -> Decimal:
    x = x % (2 * PI)
    term, total, n = x, x, 1
    while abs(term) > Decimal(10) ** -58:
        term = -term * x * x / ((2 * n) * (2 * n + 1))
        total += term
        n += 1
    return total


def float32(v: float) -> float:
    return struct.unpack("<f", struct.pack("<f", v))[0]


def main() -> None:
    scale = float32(float(sys.argv[1]))
    for seed in map(int, sys.argv[2:]):
        exact = abs(dsin(Decimal(seed)) * Decimal(scale))
        rounded = int(exact.to_integral_value())
        margin = abs(abs(exact - int(exact)) - Decimal("0.5"))
        double = int(round(abs(math.sin(seed) * scale)))
        low = rounded & 0xFFFFFFFF
        digits = low - (1 << 32) if low >= 1 << 31 else low
        print(f"seed {seed} scale {scale!r}: exact {exact:.6f} rounded {rounded} "
              f"margin {margin:.4f} double {double} digits {digits}")


if __name__ == "__main__":
    main()
