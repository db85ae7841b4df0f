// Holds the shared precompiled header of programs.
int main() { return 0; }
