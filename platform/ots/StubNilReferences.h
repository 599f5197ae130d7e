// The nil references of the platform's compiled stubs, made once before
// any thread can ask for them.
//
// omniORB's generated _nil() functions create their nil object on first use
// with double-checked locking on a plain pointer: harmless on the platforms
// omniORB runs on, but a data race to ThreadSanitizer and in the letter of
// the language. Making them during the library's static initialisation
// orders the first use before every thread of the program.
#ifndef ZV_OTS_STUB_NIL_REFERENCES_H
#define ZV_OTS_STUB_NIL_REFERENCES_H

namespace ZV_OTS {

// Makes the nil reference of every interface of CosTransactions,
// CosTransactions::Current, ZV_Logging and ZV_Config. Idempotent;
// thread-safe once done. Runs from this library's static initialisation.
void make_stub_nil_references();

}  // namespace ZV_OTS

#endif
