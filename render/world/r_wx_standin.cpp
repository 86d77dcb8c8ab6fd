// Stand-in for the weather visuals' pollution amount until fog and sky cover
// land: no pollution.
float r_wx_pollution_amount(void)
{
    return 0.0f;
}
