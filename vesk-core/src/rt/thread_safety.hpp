#pragma once
// Clang's thread-safety analysis (-Wthread-safety, scripts/test-thread-safety) checks the lock
// rules at compile time: what a lock guards, which locks a function needs held or not held, and
// in which order two locks are taken. Under another compiler these say nothing.

#if defined(__clang__)
#define VESK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VESK_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define VESK_CAPABILITY(name) VESK_THREAD_ANNOTATION(capability(name))
// An object that holds a lock from its construction to its destruction.
#define VESK_SCOPED_CAPABILITY VESK_THREAD_ANNOTATION(scoped_lockable)
// A field read and written only with the lock held.
#define VESK_GUARDED_BY(lock) VESK_THREAD_ANNOTATION(guarded_by(lock))
// A lock taken only after (before) the named ones, never the other way round; checked with
// -Wthread-safety-beta.
#define VESK_ACQUIRED_AFTER(...)  VESK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define VESK_ACQUIRED_BEFORE(...) VESK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// A function called with the locks held, or with none of them held.
#define VESK_REQUIRES(...) VESK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VESK_EXCLUDES(...) VESK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes or lets go of the locks (none named: the object's own).
#define VESK_ACQUIRE(...)        VESK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VESK_RELEASE(...)        VESK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VESK_ACQUIRE_SHARED(...) VESK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define VESK_RELEASE_SHARED(...) VESK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// A function the analysis can't follow, whose rule its comment states.
#define VESK_NO_THREAD_SAFETY_ANALYSIS VESK_THREAD_ANNOTATION(no_thread_safety_analysis)
