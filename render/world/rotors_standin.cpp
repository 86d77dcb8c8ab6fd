// Stand-in for the rotor table's start and stop until the meshing side lands.
bool r_rotors_init(void)
{
    return true;
}

void r_rotors_shutdown(void)
{
}
