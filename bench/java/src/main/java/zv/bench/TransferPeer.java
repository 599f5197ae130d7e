package zv.bench;

import com.arjuna.ats.arjuna.common.ObjectStoreEnvironmentBean;
import com.arjuna.ats.internal.arjuna.objectstore.hornetq.HornetqJournalEnvironmentBean;
import com.arjuna.ats.internal.arjuna.objectstore.hornetq.HornetqObjectStoreAdaptor;
import com.arjuna.common.internal.util.propertyservice.BeanPopulator;

import jakarta.transaction.Transaction;
import jakarta.transaction.TransactionManager;

import java.nio.file.Path;
import java.sql.Connection;
import java.sql.PreparedStatement;

import javax.sql.XAConnection;

import org.apache.activemq.artemis.core.io.aio.AIOSequentialFileFactory;
import org.postgresql.xa.PGXADataSource;

/**
 * The Java peer of the transfer benchmark: Narayana JTA with its shipped
 * configuration and two PostgreSQL databases as XA data sources (pgjdbc's
 * PGXADataSource), in one JVM that stays warm between rounds.
 *
 * Each transaction on thread T: TransactionManager.begin(), enlist the
 * XAResource of thread T's connection to each database, one UPDATE on
 * each (row T of table accounts: minus 1 in the first, plus 1 in the
 * second), commit(): two-phase, Narayana preparing and committing the two
 * branches one after the other. Each thread number keeps its two
 * XAConnections (and their prepared statements) from round to round, as a
 * pool would.
 *
 * Arguments: MAX_SECONDS STORE URL1 URL2, STORE being "default" (the
 * shipped object store, ShadowNoFileLockStore) or "journal" (the journal
 * store, HornetqObjectStoreAdaptor); both in a temporary directory removed
 * on the way out. URL1, URL2: jdbc:postgresql URLs of the two databases.
 *
 * Commands, one a line on standard input, as NarayanaPeer's:
 *   run THREADS SECONDS   prints "result threads=T tx=N seconds=E tx_per_s=R"
 *   quit                  (or end of input) ends the program.
 * "ready STORE" (the object store's class, and for the journal whether it
 * writes with AIO or NIO) is printed once one transaction has committed. The program ends
 * by itself after MAX_SECONDS whatever it is doing.
 */
public final class TransferPeer {

  /** The two XA connections of one thread number; used by that thread only. */
  static final class Pair {
    final XAConnection xa1, xa2;
    final PreparedStatement debit, credit;

    Pair(PGXADataSource one, PGXADataSource two) throws Exception {
      xa1 = one.getXAConnection();
      xa2 = two.getXAConnection();
      Connection c1 = xa1.getConnection(), c2 = xa2.getConnection();
      debit = c1.prepareStatement("UPDATE accounts SET balance = balance - 1 WHERE id = ?");
      credit = c2.prepareStatement("UPDATE accounts SET balance = balance + 1 WHERE id = ?");
    }
  }

  static final int MAX_THREADS = 64;
  static final Pair[] PAIRS = new Pair[MAX_THREADS];
  static PGXADataSource one, two;

  static PGXADataSource source(String url) {
    PGXADataSource ds = new PGXADataSource();
    ds.setURL(url);
    return ds;
  }

  static Pair pair(int t) throws Exception {
    synchronized (PAIRS) {
      if (PAIRS[t] == null) PAIRS[t] = new Pair(one, two);
      return PAIRS[t];
    }
  }

  /** One transfer on thread number `t`; throws what Narayana or pgjdbc throws. */
  static void transfer(TransactionManager tm, int t) throws Exception {
    Pair p = pair(t);
    tm.begin();
    try {
      Transaction tx = tm.getTransaction();
      tx.enlistResource(p.xa1.getXAResource());
      tx.enlistResource(p.xa2.getXAResource());
      p.debit.setInt(1, t);
      p.debit.executeUpdate();
      p.credit.setInt(1, t);
      p.credit.executeUpdate();
    } catch (Exception e) {
      tm.rollback();
      throw e;
    }
    tm.commit();
  }

  static void run(TransactionManager tm, int threads, double seconds) throws InterruptedException {
    if (threads < 1 || threads > MAX_THREADS) {
      System.out.println("error threads must be 1.." + MAX_THREADS);
      System.out.flush();
      return;
    }
    // Connected before the clock starts.
    PeerHarness.timed(threads, seconds, TransferPeer::pair, t -> transfer(tm, t));
  }

  public static void main(String[] args) throws Exception {
    if (args.length != 4 || !(args[1].equals("default") || args[1].equals("journal"))) {
      System.err.println("usage: TransferPeer MAX_SECONDS default|journal URL1 URL2");
      System.exit(2);
    }
    final long maxSeconds = Long.parseLong(args[0]);
    final boolean journal = args[1].equals("journal");
    final Path store = PeerHarness.temporaryStore("zv-narayana-transfer-");
    PeerHarness.watchdog("TransferPeer", maxSeconds);

    // The shipped configuration, but for where the object store goes and,
    // with "journal", the store of the transaction log.
    for (String name : new String[] {null, "default", "communicationStore", "stateStore"}) {
      ObjectStoreEnvironmentBean bean =
          name == null ? BeanPopulator.getDefaultInstance(ObjectStoreEnvironmentBean.class)
                       : BeanPopulator.getNamedInstance(ObjectStoreEnvironmentBean.class, name);
      bean.setObjectStoreDir(store.toString());
      if (journal && (name == null || name.equals("default"))) {
        bean.setObjectStoreType(HornetqObjectStoreAdaptor.class.getName());
      }
    }
    if (journal) {
      BeanPopulator.getDefaultInstance(HornetqJournalEnvironmentBean.class)
          .setStoreDir(store.resolve("journal").toString());
    }
    one = source(args[2]);
    two = source(args[3]);
    final TransactionManager tm = com.arjuna.ats.jta.TransactionManager.transactionManager();
    transfer(tm, 0);
    String storeType =
        BeanPopulator.getDefaultInstance(ObjectStoreEnvironmentBean.class).getObjectStoreType();
    String setup = storeType.substring(storeType.lastIndexOf('.') + 1);
    if (journal) {
      // The journal writes with libaio when it can load it, else with NIO.
      boolean aio = BeanPopulator.getDefaultInstance(HornetqJournalEnvironmentBean.class).isAsyncIO()
          && AIOSequentialFileFactory.isSupported();
      setup += aio ? " (AIO journal)" : " (NIO journal: no libaio)";
    }
    System.out.println("ready " + setup);
    System.out.flush();

    PeerHarness.serve((threads, seconds) -> run(tm, threads, seconds));
    System.exit(0);
  }
}
