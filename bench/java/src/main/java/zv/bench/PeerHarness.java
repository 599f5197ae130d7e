package zv.bench;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Comparator;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.stream.Stream;

/**
 * What the benchmark's Java peers share: timed runs of one operation on many
 * threads, their result line, the watchdog that ends a peer the driver
 * forgot, and a temporary object store that goes with the process.
 */
final class PeerHarness {
  private PeerHarness() {}

  /** One operation of thread `thread`; throws what the peer's work throws. */
  interface Op {
    void run(int thread) throws Exception;
  }

  /**
   * `op` on `threads` threads for `seconds` (each thread first runs `setUp`,
   * before the clock starts, when given); prints "result threads=N tx=T
   * seconds=S tx_per_s=R", or "error ..." when any thread failed.
   */
  static void timed(int threads, double seconds, Op setUp, Op op) throws InterruptedException {
    final AtomicBoolean stop = new AtomicBoolean(false);
    final long[] counts = new long[threads];
    final Throwable[] failure = new Throwable[1];
    Thread[] pool = new Thread[threads];
    for (int t = 0; t < threads; ++t) {
      final int me = t;
      pool[t] = new Thread(() -> {
        try {
          long n = 0;
          while (!stop.get()) {
            op.run(me);
            ++n;
          }
          counts[me] = n;
        } catch (Throwable e) {
          synchronized (failure) {
            failure[0] = e;
          }
          stop.set(true);
        }
      });
    }
    if (setUp != null) {
      for (int t = 0; t < threads; ++t) {
        try {
          setUp.run(t);
        } catch (Exception e) {
          System.out.println("error " + e);
          System.out.flush();
          return;
        }
      }
    }
    final long start = System.nanoTime();
    for (Thread th : pool) th.start();
    Thread.sleep((long) (seconds * 1000));
    stop.set(true);
    for (Thread th : pool) th.join();
    final double elapsed = (System.nanoTime() - start) / 1e9;
    if (failure[0] != null) {
      System.out.println("error " + failure[0]);
      System.out.flush();
      return;
    }
    long total = 0;
    for (long c : counts) total += c;
    System.out.printf("result threads=%d tx=%d seconds=%.3f tx_per_s=%.1f%n", threads, total, elapsed,
                      total / elapsed);
    System.out.flush();
  }

  /** What "run THREADS SECONDS" does. */
  interface Run {
    void run(int threads, double seconds) throws Exception;
  }

  /**
   * Reads commands from standard input until "quit" or its end: "run THREADS
   * SECONDS" calls `run`; anything else is answered "error unknown command".
   */
  static void serve(Run run) throws Exception {
    BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
    String line;
    while ((line = in.readLine()) != null) {
      String[] words = line.trim().split("\\s+");
      if (words.length == 3 && words[0].equals("run")) {
        run.run(Integer.parseInt(words[1]), Double.parseDouble(words[2]));
      } else if (words[0].equals("quit")) {
        break;
      } else {
        System.out.println("error unknown command: " + line);
        System.out.flush();
      }
    }
  }

  /** Ends the process (status 3) after `maxSeconds`, saying so as `name`. */
  static void watchdog(String name, long maxSeconds) {
    Thread watchdog = new Thread(() -> {
      try {
        Thread.sleep(maxSeconds * 1000);
      } catch (InterruptedException e) {
        return;
      }
      System.err.println(name + ": time limit of " + maxSeconds + " s reached");
      System.exit(3);
    });
    watchdog.setDaemon(true);
    watchdog.start();
  }

  /** A fresh temporary folder named after `prefix`, removed when the JVM ends. */
  static Path temporaryStore(String prefix) throws IOException {
    final Path store = Files.createTempDirectory(prefix);
    Runtime.getRuntime().addShutdownHook(new Thread(() -> removeTree(store)));
    return store;
  }

  static void removeTree(Path dir) {
    try (Stream<Path> walk = Files.walk(dir)) {
      walk.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
    } catch (IOException e) {
      // Best effort: the directory is a temporary one.
    }
  }
}
