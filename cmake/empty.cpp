// The target that owns the GoogleTest suites' precompiled headers compiles nothing else.
