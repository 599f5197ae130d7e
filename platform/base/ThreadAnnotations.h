// Thread-safety annotations: what a lock guards and who must hold it, said
// in a form that clang checks at compile time (-Wthread-safety; CMake
// option ZV_THREAD_SAFETY) and that other compilers read as nothing.
//
// A lock type is a capability (ZV_CAPABILITY); a field names the lock that
// guards it (ZV_GUARDED_BY); a function names the locks it needs held
// (ZV_REQUIRES), must be called without (ZV_EXCLUDES), takes (ZV_ACQUIRE)
// or gives back (ZV_RELEASE). The analysis then reports every read or
// write of a guarded field, and every call, made without the lock it says.
// It looks at one function at a time and follows only locks it can name:
// a lock reached through a pointer or a loop it cannot see through needs
// the function that takes it to say so (ZV_REQUIRES on a helper, for
// example), or, where nothing else will do, ZV_NO_THREAD_SAFETY_ANALYSIS
// with a comment saying why.
//
// The macros follow clang's attribute names; see clang's
// ThreadSafetyAnalysis documentation for the rules.
#ifndef ZV_BASE_THREAD_ANNOTATIONS_H
#define ZV_BASE_THREAD_ANNOTATIONS_H

#if defined(__clang__)
#define ZV_THREAD_ANNOTATION_ATTRIBUTE(x) __attribute__((x))
#else
#define ZV_THREAD_ANNOTATION_ATTRIBUTE(x)  // no-op: only clang checks these
#endif

// On a class: its objects are locks ("capabilities"); `x` names the kind
// in messages ("mutex").
#define ZV_CAPABILITY(x) ZV_THREAD_ANNOTATION_ATTRIBUTE(capability(x))

// On a class: an object that holds a lock for its own lifetime (takes it
// in its constructor, gives it back in its destructor), as ZV_MutexLock.
#define ZV_SCOPED_CAPABILITY ZV_THREAD_ANNOTATION_ATTRIBUTE(scoped_lockable)

// On a field: it is read and written only with lock `x` held.
#define ZV_GUARDED_BY(x) ZV_THREAD_ANNOTATION_ATTRIBUTE(guarded_by(x))

// On a pointer field: what it points to is read and written only with lock
// `x` held (the pointer itself is not guarded).
#define ZV_PT_GUARDED_BY(x) ZV_THREAD_ANNOTATION_ATTRIBUTE(pt_guarded_by(x))

// On a lock: the lock order. It is taken before (after) the locks listed,
// never while one of them is held (only while they are). Checked by
// -Wthread-safety-beta only, so in the normal build it documents.
#define ZV_ACQUIRED_BEFORE(...) ZV_THREAD_ANNOTATION_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ZV_ACQUIRED_AFTER(...) ZV_THREAD_ANNOTATION_ATTRIBUTE(acquired_after(__VA_ARGS__))

// On a function: the caller holds the locks listed, and still holds them
// when it returns.
#define ZV_REQUIRES(...) ZV_THREAD_ANNOTATION_ATTRIBUTE(requires_capability(__VA_ARGS__))

// On a function: the caller must not hold the locks listed (the function
// takes them itself, or calls something that may wait for them).
#define ZV_EXCLUDES(...) ZV_THREAD_ANNOTATION_ATTRIBUTE(locks_excluded(__VA_ARGS__))

// On a function: it takes the locks listed (none: the object it is called
// on) and returns with them held.
#define ZV_ACQUIRE(...) ZV_THREAD_ANNOTATION_ATTRIBUTE(acquire_capability(__VA_ARGS__))

// On a function: it gives back the locks listed (none: the object it is
// called on), which the caller held.
#define ZV_RELEASE(...) ZV_THREAD_ANNOTATION_ATTRIBUTE(release_capability(__VA_ARGS__))

// On a function: it tries to take the locks listed and holds them when it
// returns `x` (true, say).
#define ZV_TRY_ACQUIRE(...) ZV_THREAD_ANNOTATION_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))

// On a function: it returns only when the calling thread holds the locks
// listed (a run-time check, or a promise the analysis cannot verify).
#define ZV_ASSERT_CAPABILITY(x) ZV_THREAD_ANNOTATION_ATTRIBUTE(assert_capability(x))

// On a function: the analysis skips its body. For correct code that the
// analysis cannot follow; always with a comment saying why.
#define ZV_NO_THREAD_SAFETY_ANALYSIS ZV_THREAD_ANNOTATION_ATTRIBUTE(no_thread_safety_analysis)

#endif
