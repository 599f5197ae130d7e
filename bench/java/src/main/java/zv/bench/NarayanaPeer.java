package zv.bench;

import com.arjuna.ats.arjuna.common.ObjectStoreEnvironmentBean;
import com.arjuna.common.internal.util.propertyservice.BeanPopulator;

import jakarta.transaction.Synchronization;
import jakarta.transaction.TransactionManager;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Comparator;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.stream.Stream;

import javax.transaction.xa.XAResource;
import javax.transaction.xa.Xid;

/**
 * The Java peer of the in-process benchmark: Narayana JTA with its shipped
 * configuration (only its object store moved to a temporary directory), in
 * one JVM that stays warm between rounds.
 *
 * Each transaction: TransactionManager.begin(), enlist one XAResource that
 * answers at once (so commit takes the one-phase path), register one
 * Synchronization that does nothing, commit().
 *
 * Commands, one a line on standard input:
 *   run THREADS SECONDS   runs transactions on THREADS threads for SECONDS
 *                         and prints one line:
 *                         "result threads=T tx=N seconds=E tx_per_s=R"
 *   quit                  (or end of input) ends the program.
 * "ready" is printed once the transaction manager has made one transaction.
 * The program ends by itself after MAX_SECONDS (its one argument, default
 * 120) whatever it is doing, and removes its object store on the way out.
 */
public final class NarayanaPeer {

  /** An XAResource that votes yes and does nothing. Stateless: any thread. */
  static final class QuickResource implements XAResource {
    @Override public void commit(Xid xid, boolean onePhase) {}
    @Override public void end(Xid xid, int flags) {}
    @Override public void forget(Xid xid) {}
    @Override public int getTransactionTimeout() { return 0; }
    @Override public boolean isSameRM(XAResource other) { return other == this; }
    @Override public int prepare(Xid xid) { return XA_OK; }
    @Override public Xid[] recover(int flag) { return new Xid[0]; }
    @Override public void rollback(Xid xid) {}
    @Override public boolean setTransactionTimeout(int seconds) { return false; }
    @Override public void start(Xid xid, int flags) {}
  }

  /** A Synchronization that does nothing. Stateless: any thread. */
  static final class QuickSynchronization implements Synchronization {
    @Override public void beforeCompletion() {}
    @Override public void afterCompletion(int status) {}
  }

  private static final XAResource RESOURCE = new QuickResource();
  private static final Synchronization SYNCHRONIZATION = new QuickSynchronization();

  /** One transaction on the calling thread; throws what Narayana throws. */
  static void transaction(TransactionManager tm) throws Exception {
    tm.begin();
    tm.getTransaction().enlistResource(RESOURCE);
    tm.getTransaction().registerSynchronization(SYNCHRONIZATION);
    tm.commit();
  }

  /** Transactions on `threads` threads for `seconds`; prints the result line. */
  static void run(TransactionManager tm, int threads, double seconds) throws InterruptedException {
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
            transaction(tm);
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

  static void removeTree(Path dir) {
    try (Stream<Path> walk = Files.walk(dir)) {
      walk.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
    } catch (IOException e) {
      // Best effort: the directory is a temporary one.
    }
  }

  public static void main(String[] args) throws Exception {
    final long maxSeconds = args.length > 0 ? Long.parseLong(args[0]) : 120;
    final Path store = Files.createTempDirectory("zv-narayana-store-");
    Runtime.getRuntime().addShutdownHook(new Thread(() -> removeTree(store)));
    Thread watchdog = new Thread(() -> {
      try {
        Thread.sleep(maxSeconds * 1000);
      } catch (InterruptedException e) {
        return;
      }
      System.err.println("NarayanaPeer: time limit of " + maxSeconds + " s reached");
      System.exit(3);
    });
    watchdog.setDaemon(true);
    watchdog.start();

    // The shipped configuration, but for where the object store goes.
    for (String name : new String[] {null, "default", "communicationStore", "stateStore"}) {
      ObjectStoreEnvironmentBean bean =
          name == null ? BeanPopulator.getDefaultInstance(ObjectStoreEnvironmentBean.class)
                       : BeanPopulator.getNamedInstance(ObjectStoreEnvironmentBean.class, name);
      bean.setObjectStoreDir(store.toString());
    }
    final TransactionManager tm = com.arjuna.ats.jta.TransactionManager.transactionManager();
    transaction(tm);
    System.out.println("ready");
    System.out.flush();

    BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
    String line;
    while ((line = in.readLine()) != null) {
      String[] words = line.trim().split("\\s+");
      if (words.length == 3 && words[0].equals("run")) {
        run(tm, Integer.parseInt(words[1]), Double.parseDouble(words[2]));
      } else if (words[0].equals("quit")) {
        break;
      } else {
        System.out.println("error unknown command: " + line);
        System.out.flush();
      }
    }
    System.exit(0);
  }
}
