// A graphical program that ends at once: the yardstick of the watchdog benchmark, started the
// way the setup executable is.
int main() { return 0; }
