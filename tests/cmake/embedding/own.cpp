// Stands in for the embedding project's own code.
int main() { return 0; }
