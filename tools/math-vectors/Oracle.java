// Reads one function name ("log" or "exp") as the first argument and 16-hex-digit bit patterns of
// doubles on standard input, one per line; writes the bit pattern of StrictMath's result for each.
import java.io.BufferedReader;
import java.io.BufferedWriter;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;

public final class Oracle {
  public static void main(String[] args) throws Exception {
    boolean log = args[0].equals("log");
    BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
    BufferedWriter out = new BufferedWriter(new OutputStreamWriter(System.out));
    String line;
    while ((line = in.readLine()) != null) {
      double x = Double.longBitsToDouble(Long.parseUnsignedLong(line.trim(), 16));
      double y = log ? StrictMath.log(x) : StrictMath.exp(x);
      out.write(String.format("%016x", Double.doubleToRawLongBits(y)));
      out.newLine();
    }
    out.flush();
  }
}
