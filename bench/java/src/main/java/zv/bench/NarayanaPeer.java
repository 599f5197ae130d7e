package zv.bench;

import com.arjuna.ats.arjuna.common.ObjectStoreEnvironmentBean;
import com.arjuna.common.internal.util.propertyservice.BeanPopulator;

import jakarta.transaction.Synchronization;
import jakarta.transaction.TransactionManager;

import java.nio.file.Path;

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
    PeerHarness.timed(threads, seconds, null, t -> transaction(tm));
  }

  public static void main(String[] args) throws Exception {
    final long maxSeconds = args.length > 0 ? Long.parseLong(args[0]) : 120;
    final Path store = PeerHarness.temporaryStore("zv-narayana-store-");
    PeerHarness.watchdog("NarayanaPeer", maxSeconds);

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

    PeerHarness.serve((threads, seconds) -> run(tm, threads, seconds));
    System.exit(0);
  }
}
