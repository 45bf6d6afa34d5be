# chart.gp: the chart of the results, from chart.dat that nimbo_bench
# writes: one row per workload, one column per engine, each value how many
# times faster the script runs under Nimbo than under that engine.
#   gnuplot -e "datafile='chart.dat'; output='chart.png'" chart.gp
if (!exists("datafile")) datafile = 'chart.dat'
if (!exists("output")) output = 'chart.png'

set terminal pngcairo size 960,540 font "DejaVu Sans,11" noenhanced
set output output
set title "How many times faster a script runs under Nimbo (higher is better; 1 = as fast)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y 2
set yrange [0.25:*]
set ylabel "speed-up of Nimbo over the engine (log scale)"
set grid ytics
set key outside right top vertical
set xtics nomirror
set ytics nomirror
set arrow from graph 0, first 1 to graph 1, first 1 nohead dashtype 2 lw 1.5 lc rgb "#444444"
ncols = system("head -1 '" . datafile . "' | awk -F'\t' '{print NF}'") + 0
plot for [i=2:ncols] datafile using i:xtic(1) title columnheader(i)
