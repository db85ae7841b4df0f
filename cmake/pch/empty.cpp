// Holds the shared precompiled header; compiles to nothing.
