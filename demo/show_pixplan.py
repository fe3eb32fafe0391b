from vorpix.pixplan import PixplanSizeCalculator

for ratio, tier in [("1:1", "2k"), ("16:9", "2k"), ("4:3", "4k"), ("21:9", "2k"), ("10:1", "2k")]:
    r = PixplanSizeCalculator.calc_size(ratio, tier)
    print(f"{ratio:>5} {tier}: {r['size']:>10}  {r['pixels']:>8} px  valid={r['valid']}")
