#version 450
// Depth only: the cascade keeps the nearest caster.
void main()
{
}
