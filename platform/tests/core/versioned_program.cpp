// Does nothing: it exists to carry a version record in a program file.
int main() { return 0; }
