#version 450
// The liquid depth pre-pass of the reflections: depth only, nothing to shade.
void main()
{
}
