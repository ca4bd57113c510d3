var s = 'a\x62' + 'c'; var n = 0x10 + 2*3;
/*@cc_on @if (x) y(); @end @*/ f(1); a.b(c); /ab/g.test(s); eval((1+2)*3); x = -1 + y * (-2) / 4;
'\u0041\101\8' + "q\"";
