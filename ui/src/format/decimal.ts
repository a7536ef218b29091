// Exact rational decimals for every value the page checks or derives from decimal text. Never
// floating point: a check made here agrees with the native side's exact arithmetic.

const DECIMAL_TEXT = /^(?:0|[1-9]\d*)(?:\.\d+)?$/;
const MAX_TEXT_LENGTH = 128;

function gcd(a: bigint, b: bigint): bigint {
  let x = a < 0n ? -a : a;
  let y = b < 0n ? -b : b;
  while (y !== 0n) [x, y] = [y, x % y];
  return x;
}

export class ExactDecimal {
  /** Always reduced; `den` is always positive. */
  readonly num: bigint;
  readonly den: bigint;

  constructor(num: bigint, den: bigint = 1n) {
    if (den === 0n) throw new Error("Invalid decimal");
    if (den < 0n) {
      num = -num;
      den = -den;
    }
    const divisor = gcd(num, den);
    this.num = divisor > 1n ? num / divisor : num;
    this.den = divisor > 1n ? den / divisor : den;
  }

  static readonly zero = new ExactDecimal(0n);
  static readonly one = new ExactDecimal(1n);

  /** Plain decimal text only: no sign, exponent, grouping, leading zeros or surrounding blanks. */
  static parse(text: string): ExactDecimal {
    if (text.length > MAX_TEXT_LENGTH || !DECIMAL_TEXT.test(text)) {
      throw new Error("Enter a decimal number");
    }
    const point = text.indexOf(".");
    if (point < 0) return new ExactDecimal(BigInt(text));
    const fraction = text.slice(point + 1);
    return new ExactDecimal(BigInt(text.slice(0, point) + fraction), 10n ** BigInt(fraction.length));
  }

  /** `parse`, or undefined instead of an error. */
  static tryParse(text: string): ExactDecimal | undefined {
    try {
      return ExactDecimal.parse(text);
    } catch {
      return undefined;
    }
  }

  add(other: ExactDecimal): ExactDecimal {
    return new ExactDecimal(this.num * other.den + other.num * this.den, this.den * other.den);
  }
  sub(other: ExactDecimal): ExactDecimal {
    return new ExactDecimal(this.num * other.den - other.num * this.den, this.den * other.den);
  }
  mul(other: ExactDecimal): ExactDecimal {
    return new ExactDecimal(this.num * other.num, this.den * other.den);
  }
  div(other: ExactDecimal): ExactDecimal {
    return new ExactDecimal(this.num * other.den, this.den * other.num);
  }
  cmp(other: ExactDecimal): -1 | 0 | 1 {
    const left = this.num * other.den;
    const right = other.num * this.den;
    return left < right ? -1 : left > right ? 1 : 0;
  }
  min(other: ExactDecimal): ExactDecimal {
    return this.cmp(other) <= 0 ? this : other;
  }
  max(other: ExactDecimal): ExactDecimal {
    return this.cmp(other) >= 0 ? this : other;
  }

  /**
   * Decimal text with at most `digits` fraction digits, truncated toward zero (with `up`, a
   * positive remainder adds one unit in the last place). Trailing zeros are removed; a negative
   * result is written with "−".
   */
  text(digits = 6, up = false): string {
    const scale = 10n ** BigInt(digits);
    const scaled = this.num * scale;
    let units = scaled / this.den;
    if (up && scaled % this.den > 0n) units += 1n;
    const negative = units < 0n;
    const magnitude = (negative ? -units : units).toString().padStart(digits + 1, "0");
    const whole = magnitude.slice(0, magnitude.length - digits);
    const fraction = magnitude.slice(magnitude.length - digits).replace(/0+$/, "");
    return (negative ? "−" : "") + whole + (fraction ? "." + fraction : "");
  }

  /** The floating-point value of `text(18)`, for drawing only. */
  number(): number {
    return Number(this.text(18).replace("−", "-"));
  }
}
