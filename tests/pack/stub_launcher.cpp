// Stands in for the launcher in the packer's tests: an ordinary executable that
// carries the signature note section and exits with 0.
int main() { return 0; }
