I 4
